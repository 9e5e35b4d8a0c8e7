// A serial port whose far end misbehaves: one that stops reading holds a
// writer at most the write time-out, and one that goes away reads as an error
// until the port is reopened on the same path.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "tarvex/uart.h"

namespace {

using testsupport::LogCapture;
using tarvex::level;

// A pseudo-terminal reached through a link, as a device node re-enumerated
// under the same name would be.
struct LinkedPty {
    int master = -1;
    std::string link;

    explicit LinkedPty(const std::string& at) : link(at) { replace(); }
    ~LinkedPty()
    {
        ::close(master);
        ::unlink(link.c_str());
    }
    // A new terminal under the same link; the old one hangs up.
    void replace()
    {
        if (master >= 0)
            ::close(master);
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master, 0);
        ::grantpt(master);
        ::unlockpt(master);
        ::unlink(link.c_str());
        ASSERT_EQ(::symlink(::ptsname(master), link.c_str()), 0);
    }
};

TEST(UartFaults, AFarEndThatStopsReadingHoldsAWriterOnlyTheWriteTimeOut)
{
    LinkedPty pty("/tmp/uart-deaf");
    UART uart(pty.link, 115200);
    LogCapture log;
    const std::vector<unsigned char> frame(280, 0x55);
    int refused = 0;
    const auto start = std::chrono::steady_clock::now();
    // Nobody reads the far end: the terminal's buffer fills, then every
    // write gives up after the time-out.
    for (int i = 0; i < 1000 && refused < 3; ++i) {
        if (uart.write(frame.data(), static_cast<unsigned>(frame.size())) < 0) {
            EXPECT_EQ(errno, ETIMEDOUT);
            ++refused;
        }
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(refused, 3);
    EXPECT_EQ(uart.droppedWrites(), 3u);
    // poll() rounds its time-out to the clock tick: allow a little under.
    EXPECT_GE(took, 3 * UART::kWriteTimeout - std::chrono::milliseconds(30));
    EXPECT_LT(took, std::chrono::seconds(3));
    std::size_t lines = 0;
    for (const auto& text : log.texts())
        lines += text.find("does not take what is written") != std::string::npos;
    EXPECT_EQ(lines, 1u) << "one line a second while it lasts";
    EXPECT_TRUE(log.contains(level::err, "'/tmp/uart-deaf' does not take what is written: 1 writes dropped"));

    // Once the far end drains, writes go out again.
    std::vector<unsigned char> sink(65536);
    ASSERT_GT(::read(pty.master, sink.data(), sink.size()), 0);
    EXPECT_EQ(uart.write("ok", 2), 2);
}

// A far end that stops reading, then reads again: the write that ran into the
// time-out with only its head taken must not be followed by the next write,
// or the far end reads the next frame as the rest of the cut one.
TEST(UartFaults, AWriteCutShortByTheTimeOutIsFinishedBeforeTheNextOne)
{
    LinkedPty pty("/tmp/uart-stall");
    UART uart(pty.link, 115200);
    // Frames of an odd length, each filled with its own number: the
    // terminal's buffer fills part-way through one of them.
    constexpr std::size_t kFrame = 263;
    auto frame = [](int n) { return std::vector<unsigned char>(kFrame, static_cast<unsigned char>(n)); };
    int n = 0;
    int refused = 0;
    for (; n < 1000 && refused < 2; ++n) {
        if (uart.write(frame(n).data(), kFrame) < 0) {
            EXPECT_EQ(errno, ETIMEDOUT);
            ++refused;
        }
    }
    ASSERT_EQ(refused, 2);

    // The far end reads again; later frames go out.
    std::vector<unsigned char> stream;
    auto drain = [&] {
        unsigned char buf[65536];
        for (pollfd ready{pty.master, POLLIN, 0}; ::poll(&ready, 1, 200) == 1;) {
            const ssize_t got = ::read(pty.master, buf, sizeof buf);
            if (got <= 0)
                break;
            stream.insert(stream.end(), buf, buf + got);
        }
    };
    drain();
    for (int i = 0; i < 3; ++i, ++n) {
        EXPECT_EQ(uart.write(frame(n).data(), kFrame), static_cast<int>(kFrame));
        drain();
    }

    ASSERT_EQ(stream.size() % kFrame, 0u) << "a frame went out in part";
    for (std::size_t at = 0; at < stream.size(); at += kFrame) {
        const std::vector<unsigned char> got(stream.begin() + static_cast<long>(at),
                                             stream.begin() + static_cast<long>(at + kFrame));
        ASSERT_EQ(got, frame(got[0])) << "the frame at byte " << at << " is mixed";
    }
    EXPECT_EQ(stream.back(), static_cast<unsigned char>(n - 1)) << "the last frame written arrived last";
}

// The rest of a write cut short belongs to the terminal it was cut on: after
// the port is closed and opened again (a flight controller that reset and
// came back under its name), the first write reaches the new far end whole
// and alone, with no old tail before it.
TEST(UartFaults, APortOpenedAgainForgetsTheRestOfAWriteCutShort)
{
    struct Case {
        const char* name;
        std::function<bool(UART&)> openAgain;
    };
    const Case cases[] = {
        {"reopen", [](UART& uart) { return uart.reopen() == 0; }},
        {"close and open", [](UART& uart) { return uart.close() == 0 && uart.open() >= 0 && uart.reconfigure() == 0; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LinkedPty pty("/tmp/uart-reset");
        UART uart(pty.link, 115200);
        // More than the terminal holds, and nobody reads: cut part-way.
        const std::vector<unsigned char> cut(65536, 0xAA);
        ASSERT_EQ(uart.write(cut.data(), static_cast<unsigned>(cut.size())), -1);
        ASSERT_EQ(errno, ETIMEDOUT);

        pty.replace();
        ASSERT_TRUE(c.openAgain(uart));
        const std::vector<unsigned char> frame(263, 0x55);
        EXPECT_EQ(uart.write(frame.data(), static_cast<unsigned>(frame.size())), static_cast<int>(frame.size()));
        std::vector<unsigned char> got;
        unsigned char buf[65536];
        for (pollfd ready{pty.master, POLLIN, 0}; got.size() < frame.size() && ::poll(&ready, 1, 5000) == 1;) {
            const ssize_t n = ::read(pty.master, buf, sizeof buf);
            if (n <= 0)
                break;
            got.insert(got.end(), buf, buf + n);
        }
        ASSERT_FALSE(got.empty()) << "nothing arrived";
        EXPECT_EQ(got, frame) << got.size() << " bytes arrived, the first " << int(got[0]);
    }
}

TEST(UartFaults, ADeviceThatWentAwayReadsAsAnErrorUntilReopenedUnderItsName)
{
    LinkedPty pty("/tmp/uart-reboot");
    UART uart(pty.link, 420000);
    unsigned char buf[64];
    ASSERT_EQ(::write(pty.master, "a", 1), 1);
    EXPECT_EQ(uart.read(buf, sizeof buf), 1);

    // Hang-up: an error at once, not a silent second.
    ::close(pty.master);
    pty.master = -1;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(uart.read(buf, sizeof buf), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));

    // Nothing under the name yet: the reopen fails and leaves the port closed.
    ::unlink(pty.link.c_str());
    LogCapture log;
    EXPECT_EQ(uart.reopen(), -1);
    EXPECT_FALSE(uart.isOpen());
    EXPECT_EQ(uart.read(buf, sizeof buf), -1);
    EXPECT_EQ(uart.write("x", 1), -1);

    // Back under the same name: open, configured and read again.
    pty.replace();
    EXPECT_EQ(uart.reopen(), 0);
    EXPECT_TRUE(log.contains(level::info, "'/tmp/uart-reboot' is open again"));
    ASSERT_EQ(::write(pty.master, "bc", 2), 2);
    EXPECT_EQ(uart.read(buf, sizeof buf), 2);
    EXPECT_EQ(uart.write("d", 1), 1);
    EXPECT_EQ(::read(pty.master, buf, sizeof buf), 1);
}

}  // namespace
