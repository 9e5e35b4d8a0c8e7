// UART::write against a port that takes only part of a write at a time, as a
// real serial driver does when its buffer is nearly full: this binary defines
// write(2), which the library's calls reach, and lets through at most a few
// bytes per call to the port under test (after one call interrupted by a
// signal).

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tarvex/uart.h"

extern "C" int grantpt(int);
extern "C" int unlockpt(int);
extern "C" char* ptsname(int);

namespace {

std::atomic<dev_t> g_shortDevice{0};   // the terminal whose writes are cut short
std::atomic<int> g_calls{0};
constexpr size_t kMostPerCall = 3;

}  // namespace

extern "C" ssize_t write(int fd, const void* buf, size_t count)
{
    using Real = ssize_t (*)(int, const void*, size_t);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "write"));
    const dev_t target = g_shortDevice.load();
    struct stat st {};
    if (target != 0 && fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == target) {
        if (g_calls++ == 0) {
            errno = EINTR;
            return -1;
        }
        return real(fd, buf, std::min(count, kMostPerCall));
    }
    return real(fd, buf, count);
}

TEST(UartShortWrites, WriteGoesOutWholeAcrossShortWritesAndAnInterruption)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    grantpt(master);
    unlockpt(master);
    const std::string slave = ptsname(master);
    struct stat st {};
    ASSERT_EQ(stat(slave.c_str(), &st), 0);

    UART uart(slave, 115200);
    std::vector<unsigned char> frame(64);
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<unsigned char>(0xC8 + i * 13);

    g_calls = 0;
    g_shortDevice = st.st_rdev;
    const int written = uart.write(frame.data(), static_cast<unsigned>(frame.size()));
    g_shortDevice = 0;
    EXPECT_EQ(written, static_cast<int>(frame.size()));
    EXPECT_GE(g_calls.load(), static_cast<int>(frame.size() / kMostPerCall) + 1);

    std::vector<unsigned char> got;
    unsigned char buf[256];
    while (got.size() < frame.size()) {
        pollfd p{master, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 2000), 1) << "only " << got.size() << " bytes arrived";
        const ssize_t n = ::read(master, buf, sizeof buf);
        ASSERT_GT(n, 0);
        got.insert(got.end(), buf, buf + n);
    }
    EXPECT_EQ(got, frame);
    ::close(master);
}
