// sandbox: --net
// The telemetry fan-out with two aiortc viewers when the send to one of them
// throws: that viewer's failure is logged for it and the other viewer still
// gets the datagram.
//
// The data channel's send reports what it can foresee by its result; it
// throws only when it cannot copy the datagram into its queue. The test makes
// exactly that copy fail once: while armed, the first allocation of the
// marked datagram's size made inside the fan-out throws std::bad_alloc.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "peer_process.h"
#include "streamer_globals.h"
#include "streamer_signalling.h"
#include "tarvex/defaults.h"
#include "telemetry_proxy.h"
#include "viewer_lab.h"
#include "wait_until.h"

namespace {

constexpr std::size_t kMarkedSize = 251;  // no other telemetry frame here has it
std::atomic<bool> failNextCopy{false};
thread_local bool inFanout = false;

}  // namespace

void* operator new(std::size_t size)
{
    if (inFanout && size == kMarkedSize && failNextCopy.exchange(false))
        throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace {

using namespace std::chrono_literals;

const std::string kViewer = std::string(TARVEX_TEST_SOURCE_DIR) + "/peers/webrtc_viewer.py";
const std::string kSignalling = "ws://10.77.0.1:8090/connect?name=GSdev&partnerName=dev";

TEST(TelemetryFanout, ASendThatThrowsForOneViewerIsLoggedAndTheOtherViewerStillGetsTheDatagram)
{
    testsupport::LogCapture log;
    testsupport::makeViewerVeth();
    std::filesystem::remove(tarvex::Defaults::rtsp_sdp_file);  // the viewers get data channels only
    telemetryProxy = std::make_unique<TelemetryProxy>(tarvex::Defaults::mavlink_proxy_port);
    telemetryProxy->setOnRecvCallback([](void* data, int length) {
        inFanout = true;
        telemetryOnRecvCallback(data, length);
        inFanout = false;
    });
    telemetryProxy->start();
    const int flight = testsupport::loopbackUdpSocket(0);
    sockaddr_in proxy = testsupport::loopbackAddress(tarvex::Defaults::mavlink_proxy_port);
    auto sendFrame = [&](const std::string& frame) {
        sendto(flight, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&proxy), sizeof proxy);
    };

    testsupport::Signalling signalling;
    testsupport::PeerProcess first(
        {"unshare", "--net", "--", "/usr/bin/python3", kViewer, kSignalling, "10.77.0.2", "30"});
    testsupport::moveVethIntoViewer(first.pid());
    testsupport::PeerProcess second({"nsenter", "-t", std::to_string(first.pid()), "-n", "--", "env",
                                     "VIEWER_ID=viewer-2", "/usr/bin/python3", kViewer, kSignalling, "10.77.0.2",
                                     "30"});

    // Telemetry reaches both viewers before the failure is armed.
    bool firstFlowing = false, secondFlowing = false;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!(firstFlowing && secondFlowing) && std::chrono::steady_clock::now() < deadline) {
        sendFrame("warm-up");
        while (auto line = first.readLine(50ms))
            firstFlowing = firstFlowing || line->rfind("MESSAGE telemetry", 0) == 0;
        while (auto line = second.readLine(50ms))
            secondFlowing = secondFlowing || line->rfind("MESSAGE telemetry", 0) == 0;
    }
    ASSERT_TRUE(firstFlowing && secondFlowing);

    // The send to whichever viewer the fan-out takes first throws.
    const std::string marked(kMarkedSize, '\x7e');
    failNextCopy = true;
    sendFrame(marked);
    ASSERT_TRUE(testsupport::waitUntil([&] { return !failNextCopy; }, 5s)) << "the marked datagram was never copied";
    const std::string expected = "MESSAGE telemetry binary " + testsupport::hexBytes(marked);
    bool firstGot = false, secondGot = false;
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < until) {
        while (auto line = first.readLine(50ms))
            firstGot = firstGot || *line == expected;
        while (auto line = second.readLine(50ms))
            secondGot = secondGot || *line == expected;
    }
    EXPECT_NE(firstGot, secondGot) << "one viewer, and only one, gets the datagram";
    const std::string failed = secondGot ? "viewer-1" : "viewer-2";
    EXPECT_TRUE(log.contains(tarvex::level::err, "Failed to send telemetry to client " + failed + ": "))
        << ::testing::PrintToString(log.texts());

    telemetryProxy.reset();
    close(flight);
}

}  // namespace
