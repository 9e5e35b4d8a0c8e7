// A serial port whose far end misbehaves: one that stops reading holds a
// writer at most the write time-out, and one that goes away reads as an error
// until the port is reopened on the same path.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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
