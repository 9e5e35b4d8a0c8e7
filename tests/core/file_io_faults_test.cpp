// Writes cut short and system calls interrupted by a signal are normal on a
// busy board: the library's whole-file reads and writes must go on until the
// whole file has moved. This binary puts its own read and write in front of
// the C library's, so the library's calls meet those faults.

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "child_process.h"
#include "tarvex/file_lock.h"
#include "tarvex/whole_file.h"

namespace {

std::atomic<bool> g_faults{false};
std::atomic<int> g_interrupted{0};
std::atomic<int> g_calls{0};

// Every other call on a file descriptor fails with EINTR; every other write
// takes at most 7 bytes.
bool interrupt(int fd)
{
    if (!g_faults || fd <= 2)
        return false;
    if (g_calls++ % 2 == 0) {
        ++g_interrupted;
        errno = EINTR;
        return true;
    }
    return false;
}

class Faults {
public:
    Faults()
    {
        g_interrupted = 0;
        g_faults = true;
    }
    ~Faults() { g_faults = false; }
};

}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t size)
{
    using Write = ssize_t (*)(int, const void*, size_t);
    static const auto real = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
    if (interrupt(fd))
        return -1;
    return real(fd, data, g_faults && fd > 2 ? std::min<size_t>(size, 7) : size);
}

extern "C" ssize_t read(int fd, void* data, size_t size)
{
    using Read = ssize_t (*)(int, void*, size_t);
    static const auto real = reinterpret_cast<Read>(dlsym(RTLD_NEXT, "read"));
    if (interrupt(fd))
        return -1;
    return real(fd, data, size);
}

TEST(FileIoFaults, ShortAndInterruptedCallsStillMoveTheWholeFile)
{
    std::string content;
    for (int i = 0; content.size() < 20000; ++i)
        content += "line " + std::to_string(i) + "\n";
    {
        Faults faults;
        FileLock lock("/tmp/faulty", 0, 0);
        lock.writeToFile(content);
        lock.appendToFile("tail\n");
        EXPECT_EQ(lock.readFromFile(), content + "tail\n");
        EXPECT_EQ(lock.readBinaryFromFile().size(), content.size() + 5);
        std::string whole;
        EXPECT_TRUE(tarvex::readWholeFile("/tmp/faulty", whole));
        EXPECT_EQ(whole, content + "tail\n");
        EXPECT_TRUE(tarvex::replaceWholeFile("/tmp/replaced", content, 0644));
        EXPECT_GT(g_interrupted, 100) << "the faults did not reach the library";
    }
    EXPECT_EQ(testsupport::readFile("/tmp/faulty"), content + "tail\n");
    EXPECT_EQ(testsupport::readFile("/tmp/replaced"), content);
}
