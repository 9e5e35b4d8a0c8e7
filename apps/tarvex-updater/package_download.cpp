#include "package_download.h"

#include <curl/curl.h>
#include <restclient/restclient.h>
#include <strings.h>
#include <unistd.h>

#include <filesystem>

#include "curl_client.h"
#include "space_bound.h"

namespace {
// A package may take minutes over a cellular link; a peer silent this long
// is taken as gone.
constexpr int kStallSeconds = 30;

bool isHttpOrHttps(const std::string& url)
{
    return strncasecmp(url.c_str(), "http://", 7) == 0 || strncasecmp(url.c_str(), "https://", 8) == 0;
}
}  // namespace

DownloadResult downloadPackageFile(const std::string& url, const std::string& file, DownloadPace pace)
{
    if (!isHttpOrHttps(url))
        return {"not an http or https address"};
    // An earlier copy's room counts as free: the answer replaces it.
    ::unlink(file.c_str());
    const std::uint64_t room = writableBytes(std::filesystem::path(file).parent_path());
    if (room == 0)
        return {"less than " + std::to_string(kFreeSpaceMargin) + " bytes free beside " + file, true};
    if (RestClient::init() != 0)
        return {"CURL init error"};
    DownloadResult result;
    {
        RestClient::Connection connection(url);
        // The package host gets no credentials of the update server.
        connection.SetHeaders({{"Accept", "*/*"}});
        connection.SetTimeout(kStallSeconds);
        connection.SetLowSpeedLimit(pace.minBytesPerSecond, pace.windowSeconds);
        // No whole-transfer time-out ends a loop here, so the count is capped.
        connection.FollowRedirects(true, 50);
        connection.SetVerifyPeer(!skip_validate);
        // An announced length is kept to by libcurl; an answer without one
        // (or an endless one) stops where the free space would run short.
        connection.SetMaxDownloadBytes(room);
        const RestClient::Response r = connection.download("", file);
        std::string& error = result.error;
        if (r.code == CURLE_OPERATION_TIMEDOUT) {
            error = "slower than " + std::to_string(pace.minBytesPerSecond) + " bytes/s for " +
                    std::to_string(pace.windowSeconds) + " s, or no answer: " + r.body;
        } else if (r.code == CURLE_FILESIZE_EXCEEDED) {
            error = "answer larger than the room left beside " + file + " (" + std::to_string(room) + " bytes)";
            result.overBound = true;
        } else if (r.code < 200 || r.code > 299) {
            error = r.code < 100 ? r.body : "HTTP status " + std::to_string(r.code);
        }
    }
    RestClient::disable();
    return result;
}
