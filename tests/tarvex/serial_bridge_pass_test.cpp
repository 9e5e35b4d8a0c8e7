// A read thread of a serial bridge outlives an exception of one pass: what
// the flight controller sends after it still reaches the parser behind the
// callback, on the MAVLink link and on the CRSF link alike.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "crsf_uart.h"
#include "log_capture.h"
#include "mavlink_uart.h"
#include "tarvex/globals.h"

namespace {

using namespace std::chrono_literals;
using testsupport::LogCapture;

// The far side of a pseudo-terminal: the flight controller's end.
struct FlightControllerEnd {
    int master = -1;
    std::string path;

    FlightControllerEnd()
    {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ::grantpt(master);
        ::unlockpt(master);
        path = ::ptsname(master);
    }
    ~FlightControllerEnd() { ::close(master); }
    void send(const std::string& bytes) const
    {
        ASSERT_EQ(::write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
};

// The bytes the callback was handed; its first call throws, as a parser or
// fan-out that failed on one frame would.
class ThrowingOnce {
public:
    SerialBytesCallback callback()
    {
        return [this](unsigned char* bytes, int count) {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_calls;
            m_cv.notify_all();
            if (m_calls == 1)
                throw std::runtime_error("frame handler failed");
            m_received.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(count));
        };
    }
    bool waitForCall(std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, limit, [&] { return m_calls > 0; });
    }
    bool waitForBytes(const std::string& bytes, std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, limit, [&] { return m_received.find(bytes) != std::string::npos; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_calls = 0;
    std::string m_received;
};

struct RunFlag {
    RunFlag() { tarvex::Globals::m_threads_started = true; }
    ~RunFlag() { tarvex::Globals::m_threads_started = false; }
};

template <typename Bridge>
void expectReadsGoOnAfterAFailedPass(const std::string& error_line)
{
    FlightControllerEnd fc;
    LogCapture log;
    ThrowingOnce handler;
    {
        auto bridge = std::make_unique<Bridge>(fc.path, 115200);
        RunFlag running;  // drops before the bridge joins its threads
        bridge->setOnReadyCallback(handler.callback());
        bridge->try_start();

        fc.send("first frame");
        ASSERT_TRUE(handler.waitForCall(3s));
        // After the failed pass's pause, the next frames are read again.
        fc.send("later frame");
        EXPECT_TRUE(handler.waitForBytes("later frame", 5s));
        EXPECT_TRUE(log.contains(tarvex::level::err, error_line + ": frame handler failed"));
    }
}

TEST(SerialBridgePass, MavlinkReadsGoOnAfterAPassThatThrew)
{
    expectReadsGoOnAfterAFailedPass<MavlinkUart>("FC connection error");
}

TEST(SerialBridgePass, CrsfReadsGoOnAfterAPassThatThrew)
{
    expectReadsGoOnAfterAFailedPass<CRSFUart>("CRSF read error");
}

}  // namespace
