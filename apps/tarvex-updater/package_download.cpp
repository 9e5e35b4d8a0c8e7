#include "package_download.h"

#include <curl/curl.h>
#include <restclient/restclient.h>
#include <strings.h>

#include "curl_client.h"

namespace {
// A package may take minutes over a cellular link; a peer silent this long
// is taken as gone.
constexpr int kStallSeconds = 30;

bool isHttpOrHttps(const std::string& url)
{
    return strncasecmp(url.c_str(), "http://", 7) == 0 || strncasecmp(url.c_str(), "https://", 8) == 0;
}
}  // namespace

std::string downloadPackageFile(const std::string& url, const std::string& file, DownloadPace pace)
{
    if (!isHttpOrHttps(url))
        return "not an http or https address";
    if (RestClient::init() != 0)
        return "CURL init error";
    std::string error;
    {
        RestClient::Connection connection(url);
        // The package host gets no credentials of the update server.
        connection.SetHeaders({{"Accept", "*/*"}});
        connection.SetTimeout(kStallSeconds);
        connection.SetLowSpeedLimit(pace.minBytesPerSecond, pace.windowSeconds);
        // No whole-transfer time-out ends a loop here, so the count is capped.
        connection.FollowRedirects(true, 50);
        connection.SetVerifyPeer(!skip_validate);
        const RestClient::Response r = connection.download("", file);
        if (r.code == CURLE_OPERATION_TIMEDOUT)
            error = "slower than " + std::to_string(pace.minBytesPerSecond) + " bytes/s for " +
                    std::to_string(pace.windowSeconds) + " s, or no answer: " + r.body;
        else if (r.code < 200 || r.code > 299)
            error = r.code < 100 ? r.body : "HTTP status " + std::to_string(r.code);
    }
    RestClient::disable();
    return error;
}
