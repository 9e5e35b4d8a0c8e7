#pragma once
// What the whole-program tests of ravelcast share: the program's output read
// by a thread of its own, the viewers' network namespace "viewers" (10.77.0.2,
// joined to ours, 10.77.0.1, by a veth pair), the simulated signalling server
// there with certificates of a test CA, the camera and aiortc viewers.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "peer_process.h"

namespace ravelcastlab {

// Lines of the program's output, read by a thread of their own so the
// program never blocks on a full pipe.
class ProgramOutput {
public:
    explicit ProgramOutput(testsupport::PeerProcess& program);
    ~ProgramOutput();
    ProgramOutput(const ProgramOutput&) = delete;
    ProgramOutput& operator=(const ProgramOutput&) = delete;

    // Lines holding `fragment` so far.
    int count(const std::string& fragment);
    // Waits until at least `times` lines hold `fragment`.
    bool waitFor(const std::string& fragment, std::chrono::milliseconds timeout, int times = 1);
    std::vector<std::string> lines();

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
    std::atomic<bool> m_running{true};
    std::thread m_reader;
};

// The namespace "viewers" with rv1 as 10.77.0.2, rv0 here as 10.77.0.1.
// Made afresh by the constructor, removed by the destructor.
class ViewerNamespace {
public:
    ViewerNamespace();
    ~ViewerNamespace();
    ViewerNamespace(const ViewerNamespace&) = delete;
    ViewerNamespace& operator=(const ViewerNamespace&) = delete;

    // `argv` run inside the namespace.
    static std::vector<std::string> inside(std::vector<std::string> argv);
};

// A server certificate for `sans` ("IP:10.77.0.2") signed by the test CA of
// `dir` (made there on the first call): returns the CA certificate's path.
std::string makeCertificates(const std::string& dir, const std::vector<std::string>& sans);

// tests/peers/signalling_server.py in the viewers' namespace on port 8443,
// with the certificate made in `certDir`, the scenario given and its event
// log in a file of its own. Started by the constructor (after "READY").
class SignallingServer {
public:
    SignallingServer(const std::string& certDir, const nlohmann::json& scenario = nlohmann::json::object());
    // Ends the server at once (SIGKILL), as a crashed or unplugged server.
    void kill();
    // Stops (SIGSTOP) or resumes (SIGCONT) the server: its kernel still
    // keeps the connections, but nothing answers on them.
    void freeze(bool frozen);
    // The events logged so far, optionally only those matching `filter`
    // (every member of `filter` equal).
    std::vector<nlohmann::json> events(const nlohmann::json& filter = nlohmann::json::object());
    bool waitForEvent(const nlohmann::json& filter, std::chrono::milliseconds timeout, std::size_t times = 1);

private:
    std::string m_log;
    std::unique_ptr<testsupport::PeerProcess> m_process;
};

// The camera's command: ffmpeg's test picture as H264 RTP to `address`:5000,
// with its description in /opt/tarvex/rtsp.sdp (as the camera scripts make
// it) when `writeSdp`.
std::vector<std::string> cameraCommand(const std::string& address = "127.0.0.1", bool writeSdp = true);
// The camera of cameraCommand() started; also writes the Opus samples.
std::unique_ptr<testsupport::PeerProcess> startCamera();

// The settings of a device "dev42" whose server URL is `serverUrl`, without
// STUN servers, with the TURN servers `turnServers` (entries of "url",
// "username" and "credential"), and whose local URL is `localUrl` (by default
// TLS on 127.0.0.1, the relay's pinned certificate).
void writeSettings(const std::string& serverUrl, const std::string& localUrl = "wss://127.0.0.1:8090",
                   const nlohmann::json& turnServers = nlohmann::json::array());

// The real ravelcast with the command-line `options` (none: without "-k"),
// trusting the CA certificate `caFile` through SSL_CERT_FILE (OpenSSL's
// default paths honour it); an empty `caFile` leaves the system's CAs. Its
// standard error joins its output: what it or a library under it writes
// there is read too.
class Streamer {
public:
    explicit Streamer(const std::string& caFile, const std::vector<std::string>& options = {});
    // After a failed check, the program's last lines go to the test's output.
    ~Streamer();
    // SIGTERM; the exit status, or -1 when the program is still running 2 s
    // later.
    int stop();
    bool running();

    testsupport::PeerProcess program;
    ProgramOutput out;
};

// The viewers' URL on the simulated server.
inline const std::string kViewerUrl = "wss://10.77.0.2:8443/?name=GSdev42&partnerName=dev42";

// webrtc_viewer.py in the viewers' namespace as viewer `id`, for `seconds`
// of media.
std::vector<std::string> aiortcViewer(const std::string& id, int seconds, const std::string& url = kViewerUrl);

// What a viewer (aiortc or chromium) reported: its lines and the counts of
// its "FRAMES" line.
struct ViewerReport {
    std::set<std::string> lines;
    std::map<std::string, int> frames;
    bool connected() const { return lines.count("STATE connected") > 0; }
    // The count `kind` ("video", "audio"; chromium's audio samples
    // "audioSamples", "audioConcealed" and lost packets "audioLost"); 0
    // without a "FRAMES" line.
    int framesOf(const std::string& kind) const
    {
        const auto it = frames.find(kind);
        return it == frames.end() ? 0 : it->second;
    }
};
// Reads the viewer's lines until "CLOSED" or `timeout` without a line.
ViewerReport readViewer(testsupport::PeerProcess& viewer, std::chrono::seconds timeout);

}  // namespace ravelcastlab
