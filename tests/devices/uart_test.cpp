/*
 * Tests UART against a pseudo-terminal: the UART opens the slave side by its path, while the test
 * writes and reads on the master side and inspects the terminal settings through a second
 * descriptor on the slave. The checks cover which termios2 fields the constructor changes and
 * which it keeps, bytes passing both ways unchanged, read timing, the exceptions and log lines
 * when open or configuration fails, the order of close, open and reconfigure, and descriptor 0.
 * LogCapture gathers log lines so that contains() can match a level and a piece of text.
 */
#include <asm/termbits.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "error_text.h"
#include "log_capture.h"
#include "tarvex/uart.h"

extern "C" int grantpt(int);
extern "C" int unlockpt(int);
extern "C" char* ptsname(int);

namespace {

using testsupport::LogCapture;
using tarvex::level;

// A pseudo-terminal: the UART opens the slave side by path, the test talks
// on the master side.
struct Pty {
    int master = -1;
    std::string slave;

    Pty()
    {
        // grantpt and unlockpt must run before the slave can be opened; ptsname then gives the
        // path that the UART opens.
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(master, 0);
        grantpt(master);
        unlockpt(master);
        slave = ptsname(master);
    }
    ~Pty() { ::close(master); }

    // Settings belong to the terminal, not to a descriptor, so a second open of the slave reads
    // them as the UART left them.
    termios2 slaveSettings() const
    {
        int fd = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios2 t{};
        EXPECT_EQ(ioctl(fd, TCGETS2, &t), 0);
        ::close(fd);
        return t;
    }
};

// The count includes ".", ".." and the descriptor opendir holds, but both calls add the same
// extras, so only a difference between two counts means anything.
int openDescriptors()
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (readdir(d))
        ++n;
    closedir(d);
    return n;
}

TEST(Uart, AppliesRawModeAndACustomRateKeepingStopBitsAndFlowControl)
{
    Pty pty;
    {
        // The driver's stop-bit and flow-control choices must survive.
        int fd = ::open(pty.slave.c_str(), O_RDWR | O_NOCTTY);
        termios2 t{};
        ASSERT_EQ(ioctl(fd, TCGETS2, &t), 0);
        // Parity, CR translation and XON flow control are set here so the test can show the UART
        // clears them; stop bits, RTS/CTS and IGNCR are set so it can show they are kept.
        t.c_cflag |= CSTOPB | CRTSCTS | PARENB;
        t.c_iflag |= ICRNL | IXON | IGNCR;
        ASSERT_EQ(ioctl(fd, TCSETS2, &t), 0);
        ::close(fd);
    }
    UART uart(pty.slave, 420000);
    EXPECT_TRUE(uart.isOpen());

    const termios2 t = pty.slaveSettings();
    EXPECT_EQ(t.c_ospeed, 420000u);
    EXPECT_EQ(t.c_ispeed, 420000u);
    // BOTHER in CBAUD makes the terminal take the rate from c_ospeed and c_ispeed rather than from
    // a fixed rate code.
    EXPECT_EQ(t.c_cflag & CBAUD, static_cast<tcflag_t>(BOTHER));
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & PARENB, 0u);
    EXPECT_NE(t.c_cflag & CSTOPB, 0u);
    EXPECT_NE(t.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | IXON), 0u);
    EXPECT_NE(t.c_iflag & IGNCR, 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    // VTIME counts tenths of a second: 10 with VMIN 0 means a read returns whatever has arrived,
    // or 0 after one second of silence.
    EXPECT_EQ(t.c_cc[VTIME], 10);
    EXPECT_EQ(t.c_cc[VMIN], 0);
}

TEST(Uart, PassesEveryByteValueBothWaysUnchanged)
{
    Pty pty;
    UART uart(pty.slave, 115200);
    std::vector<unsigned char> all(256);
    for (int i = 0; i < 256; ++i)
        all[i] = static_cast<unsigned char>(i);

    ASSERT_EQ(::write(pty.master, all.data(), all.size()), 256);
    std::vector<unsigned char> got;
    unsigned char buf[560];
    while (got.size() < all.size()) {
        int n = uart.read(buf, sizeof buf);
        ASSERT_GT(n, 0);
        got.insert(got.end(), buf, buf + n);
    }
    EXPECT_EQ(got, all);

    // A write larger than the terminal's buffer goes out whole while the
    // far side drains it.
    std::vector<unsigned char> big(64 * 1024);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<unsigned char>(i * 7);
    std::vector<unsigned char> received;
    // The master must be drained while the UART writes, or the 64 KiB fill the terminal's buffer
    // and the write cannot finish.
    std::thread reader([&] {
        unsigned char rb[4096];
        while (received.size() < big.size()) {
            ssize_t n = ::read(pty.master, rb, sizeof rb);
            if (n <= 0)
                break;
            received.insert(received.end(), rb, rb + n);
        }
    });
    EXPECT_EQ(uart.write(big.data(), static_cast<unsigned>(big.size())), static_cast<int>(big.size()));
    reader.join();
    EXPECT_EQ(received, big);
}

TEST(Uart, ReadReturnsZeroAfterASecondOfSilenceAndAtOnceWithData)
{
    Pty pty;
    UART uart(pty.slave, 57600);
    unsigned char buf[64];
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(uart.read(buf, sizeof buf), 0);
    auto waited = std::chrono::steady_clock::now() - start;
    // The lower bound is 800 ms rather than the full second, which leaves some slack in the
    // timing.
    EXPECT_GE(waited, std::chrono::milliseconds(800));

    ASSERT_EQ(::write(pty.master, "abc", 3), 3);
    EXPECT_EQ(uart.read(buf, sizeof buf), 3);
}

TEST(Uart, MissingDeviceThrowsOpenErrorAfterLoggingIt)
{
    LogCapture log;
    // errorTextOf returns the what() text of the exception the lambda throws.
    EXPECT_EQ(testsupport::errorTextOf<std::runtime_error>([] { UART uart("/dev/no-such-tty", 115200); }),
              "UART open error");
    EXPECT_TRUE(log.contains(level::err, "from open: "));
    EXPECT_TRUE(log.contains(level::debug, "'/dev/no-such-tty' is opened: -1"));
}

TEST(Uart, RefusedConfigurationThrowsAndLeavesNothingOpen)
{
    // /dev/null opens but is no terminal: the settings cannot be read.
    const int before = openDescriptors();
    LogCapture log;
    EXPECT_EQ(testsupport::errorTextOf<std::runtime_error>([] { UART uart("/dev/null", 115200); }),
              "UART reconfigure error");
    EXPECT_TRUE(log.contains(level::err, "from TCGETS2"));
    // An equal count shows that the descriptor opened on /dev/null was closed before the
    // constructor threw.
    EXPECT_EQ(openDescriptors(), before);
}

TEST(Uart, CloseTwiceWarnsTheSecondTimeAndReopenRestoresTheMode)
{
    Pty pty;
    UART uart(pty.slave, 420000);
    LogCapture log;
    EXPECT_EQ(uart.close(), 0);
    EXPECT_FALSE(uart.isOpen());
    EXPECT_TRUE(log.contains(level::debug, "' is closed: "));
    // A second close still returns 0 and only logs a warning that carries the -1 descriptor.
    EXPECT_EQ(uart.close(), 0);
    EXPECT_TRUE(log.contains(level::warn, "'" + pty.slave + "' already is closed: -1"));
    // Reconfiguring a closed port fails; once open() succeeds, reconfigure() sets the 420000 rate
    // again.
    EXPECT_EQ(uart.reconfigure(), -1);

    ASSERT_GE(uart.open(), 0);
    EXPECT_EQ(uart.reconfigure(), 0);
    EXPECT_EQ(pty.slaveSettings().c_ospeed, 420000u);
}

TEST(Uart, DescriptorZeroIsAnOpenPort)
{
    // A service started with standard input closed gets descriptor 0 for its
    // port; that port is open and must be closed like any other.
    Pty pty;
    // Closing 0 frees the lowest descriptor number, so the UART's open receives 0; the dup keeps
    // standard input so it can be restored afterwards.
    const int saved = ::dup(0);
    ::close(0);
    {
        UART uart(pty.slave, 115200);
        EXPECT_TRUE(uart.isOpen());
        EXPECT_EQ(fcntl(0, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        EXPECT_EQ(uart.close(), 0);
        // F_GETFD failing on 0 shows that close really released descriptor 0 rather than treating
        // it as unopened.
        EXPECT_EQ(fcntl(0, F_GETFD), -1);
    }
    ::dup2(saved, 0);
    ::close(saved);
}

}  // namespace
