/*
 * Runs each HTTP request on its own libcurl easy handle, built fresh inside a Request and freed
 * when the call returns. get() and post() set the method and then go through performCollecting,
 * which keeps the body in memory up to kMaxAnswerBytes. download() streams the body into a file
 * descriptor instead. Both paths call perform for the shared options, the headers and the mapping
 * of libcurl's result to a Response. The sinks only set flags, and the callers turn those flags
 * into error codes and texts afterwards. The setters just store values that each later request
 * reads.
 */
#include "restclient/connection.h"

#include "header_line.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <strings.h>

namespace RestClient {

namespace {

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

bool startsWithHttps(const std::string& url)
{
    return url.size() >= 8 && strncasecmp(url.c_str(), "https://", 8) == 0;
}

size_t collectHeader(char* data, size_t size, size_t count, void* user)
{
    const size_t n = size * count;
    readHeaderLine(std::string_view(data, n), *static_cast<HeaderFields*>(user));
    // Returning a count other than `n` would make libcurl abort the transfer.
    return n;
}

// tooLarge tells a size refusal apart from other write errors, which libcurl reports all alike.
struct BodySink {
    std::string body;
    bool tooLarge = false;
};

// An answer kept in memory may not grow past kMaxAnswerBytes: a server
// could otherwise take all of a small board's memory.
size_t collectBody(char* data, size_t size, size_t count, void* user)
{
    auto* sink = static_cast<BodySink*>(user);
    const size_t n = size * count;
    // Comparing against the room left cannot overflow, because the body never exceeds the cap.
    // With 1048000 bytes held, a 1000-byte chunk finds 576 bytes of room and is refused.
    if (n > kMaxAnswerBytes - sink->body.size()) {
        sink->tooLarge = true;
        // This makes curl_easy_perform fail with CURLE_WRITE_ERROR; performCollecting then
        // replaces that with the size error.
        return CURL_WRITEFUNC_ERROR;
    }
    sink->body.append(data, n);
    return n;
}

struct FileSink {
    CURL* curl = nullptr;
    int fd = -1;
    // writeErrno is the errno of the failed write, kept because later calls may overwrite errno.
    int writeErrno = 0;
    std::uint64_t limit = 0;  // 0: none
    std::uint64_t written = 0;
    bool tooLarge = false;
};

std::string largerThan(std::uint64_t bytes)
{
    return "answer larger than " + std::to_string(bytes) + " bytes";
}

// Writes only while the answer is a success: the body of an error page must
// never become the caller's file.
size_t writeFile(char* data, size_t size, size_t count, void* user)
{
    auto* sink = static_cast<FileSink*>(user);
    long status = 0;
    // The status is checked on every chunk, so an error page is refused at its first chunk and
    // perform reports the bare status.
    curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299)
        return CURL_WRITEFUNC_ERROR;
    const size_t n = size * count;
    // A limit of 0 skips the check. Otherwise it works as in collectBody: with a limit of 100, 90
    // bytes written and a chunk of 20, the chunk is refused.
    if (sink->limit != 0 && n > sink->limit - sink->written) {
        sink->tooLarge = true;
        return CURL_WRITEFUNC_ERROR;
    }
    sink->written += n;
    size_t done = 0;
    // write() may take fewer bytes than asked, so the loop goes on until the chunk is done,
    // retrying after EINTR.
    while (done < n) {
        ssize_t w = ::write(sink->fd, data + done, n - done);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            sink->writeErrno = errno;
            return CURL_WRITEFUNC_ERROR;
        }
        done += static_cast<size_t>(w);
    }
    return n;
}

}  // namespace

// One easy handle per request; libcurl writes its message into `error`, which starts zeroed, so an
// empty first byte means no message.
struct Connection::Request {
    Easy curl{curl_easy_init(), &curl_easy_cleanup};
    HeaderList headerList{nullptr, &curl_slist_free_all};
    char error[CURL_ERROR_SIZE] = {};
};

Connection::Connection(const std::string& baseUrl) : m_baseUrl(baseUrl) {}

Connection::~Connection() = default;

void Connection::SetHeaders(HeaderFields headers)
{
    m_headers = std::move(headers);
}

HeaderFields Connection::GetHeaders() const
{
    return m_headers;
}

void Connection::SetTimeout(int seconds)
{
    m_timeout = seconds;
}

void Connection::FollowRedirects(bool follow, int maxRedirects)
{
    m_followRedirects = follow;
    m_maxRedirects = maxRedirects;
}

void Connection::SetLowSpeedLimit(int bytesPerSecond, int seconds)
{
    m_lowSpeedBytes = bytesPerSecond;
    m_lowSpeedSeconds = seconds;
}

void Connection::SetMaxDownloadBytes(std::uint64_t bytes)
{
    m_maxDownloadBytes = bytes;
}

void Connection::SetVerifyPeer(bool verify)
{
    m_verifyPeer = verify;
}

Response Connection::perform(Request& request, const std::string& path)
{
    Response response;
    CURL* curl = request.curl.get();
    // curl_easy_init can fail; the failure is reported as a Response and no request is made.
    if (!curl) {
        response.code = CURLE_FAILED_INIT;
        response.body = curl_easy_strerror(CURLE_FAILED_INIT);
        return response;
    }
    // No separator is added, so `path` must begin with "/" when the base URL has none at its end.
    const std::string url = m_baseUrl + path;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // With an https base, redirects may go only to https addresses.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, startsWithHttps(m_baseUrl) ? "https" : "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, m_followRedirects ? 1L : 0L);
    // A value of -1 passes through to libcurl, which follows any number of redirects.
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(m_maxRedirects));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, m_verifyPeer ? 1L : 0L);
    // A value of 2 checks that the certificate names the host; host and peer checks are switched
    // on or off together.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, m_verifyPeer ? 2L : 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, request.error);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.headers);

    curl_slist* list = nullptr;
    for (const auto& [name, value] : m_headers) {
        // "Name;" is libcurl's way of sending a header with an empty value.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        // On failure, curl_slist_append returns null and keeps the old list, so the headers added
        // so far are still sent and still freed.
        curl_slist* grown = curl_slist_append(list, line.c_str());
        if (!grown)
            break;
        list = grown;
    }
    // The request owns the list, so it lives through curl_easy_perform and is freed with the
    // request.
    request.headerList.reset(list);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);

    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    // The status stays 0 when no answer arrived.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // A success keeps any HTTP status, 4xx included. A write error with a non-2xx status came from
    // writeFile's refusal. Any other failure takes libcurl's code. The callers' own sink checks
    // come after this and take precedence.
    if (rc == CURLE_OK) {
        response.code = static_cast<int>(status);
    } else if (rc == CURLE_WRITE_ERROR && (status < 200 || status > 299) && status != 0) {
        // An error answer refused by a file sink: the status is the news.
        response.code = static_cast<int>(status);
        response.body.clear();
    } else {
        // libcurl's detailed message is used when it wrote one, its generic text otherwise.
        response.code = static_cast<int>(rc);
        response.body = request.error[0] ? request.error : curl_easy_strerror(rc);
    }
    return response;
}

Response Connection::get(const std::string& path)
{
    Request request;
    if (CURL* curl = request.curl.get())
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    return performCollecting(request, path);
}

Response Connection::post(const std::string& path, const std::string& data)
{
    Request request;
    if (CURL* curl = request.curl.get()) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // POSTFIELDS does not copy the data, but `data` outlives perform here. With an explicit
        // size, zero bytes inside the body are sent too.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, data.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(data.size()));
    }
    return performCollecting(request, path);
}

Response Connection::performCollecting(Request& request, const std::string& path)
{
    BodySink sink;
    if (CURL* curl = request.curl.get()) {
        // 0 means no limit in libcurl.
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(m_timeout));
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
        // Refused before the body when the server announces its length.
        curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxAnswerBytes));
    }
    Response r = perform(request, path);
    // An announced length over the cap (63 from libcurl) and a refusal by the sink both end as the
    // same code and text.
    if (sink.tooLarge || r.code == CURLE_FILESIZE_EXCEEDED) {
        r.code = CURLE_FILESIZE_EXCEEDED;
        r.body = largerThan(kMaxAnswerBytes);
    } else if (r.body.empty()) {
        r.body = std::move(sink.body);
    }
    return r;
}

Response Connection::download(const std::string& path, const std::string& file)
{
    Request request;
    FileSink sink;
    sink.curl = request.curl.get();
    sink.limit = m_maxDownloadBytes;
    // The file is opened before the handle is checked, so a failed open makes no request. A file
    // created here is left in place, possibly empty, after any later failure.
    sink.fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (sink.fd < 0) {
        Response r;
        r.code = CURLE_WRITE_ERROR;
        r.body = "cannot open " + file + ": " + std::strerror(errno);
        return r;
    }
    if (CURL* curl = sink.curl) {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        // A package may take long; what must not happen is a silent peer.
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(m_timeout));
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(m_lowSpeedBytes));
        // Low-speed time falls back to the time-out. With the defaults of 1 byte/s, this fails a
        // transfer that moves under 1 byte per second for that long; when both are 0 the check is
        // off.
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                         static_cast<long>(m_lowSpeedSeconds > 0 ? m_lowSpeedSeconds : m_timeout));
        // Asks libcurl for chunks of up to 256 KiB, so each write() call gets more data.
        curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 256L * 1024L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeFile);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
        // libcurl checks an announced length only when a limit is set.
        if (m_maxDownloadBytes != 0)
            curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(m_maxDownloadBytes));
    }
    Response r = perform(request, path);
    // The checks run in order: the size error first, then the write error, then the sync. The sync
    // runs only for a 2xx answer, so the data is on disk before success is returned.
    if (sink.tooLarge || r.code == CURLE_FILESIZE_EXCEEDED) {
        r.code = CURLE_FILESIZE_EXCEEDED;
        r.body = largerThan(m_maxDownloadBytes);
    } else if (sink.writeErrno != 0) {
        r.code = CURLE_WRITE_ERROR;
        r.body = "cannot write " + file + ": " + std::strerror(sink.writeErrno);
    } else if (r.code >= 200 && r.code <= 299 && ::fsync(sink.fd) != 0) {
        r.code = CURLE_WRITE_ERROR;
        r.body = "cannot sync " + file + ": " + std::strerror(errno);
    }
    ::close(sink.fd);
    // The descriptor is closed on every path after the open succeeded.
    return r;
}

}  // namespace RestClient
