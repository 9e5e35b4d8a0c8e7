// sandbox: --tmpfs /firmware
// The bound on what an update package may write: the room left on its
// partition, and commands whose files cannot grow past it.
#include <gtest/gtest.h>

#include <filesystem>

#include "child_process.h"
#include "log_capture.h"
#include "small_tmpfs.h"
#include "space_bound.h"

namespace fs = std::filesystem;

namespace {

TEST(SpaceBound, TheRoomLeftKeepsTheMarginFree)
{
    testsupport::SmallTmpfs firmware("/firmware", 8 << 20);
    EXPECT_EQ(writableBytes("/firmware"), firmware.freeBytes() - kFreeSpaceMargin);
    testsupport::writeFile("/firmware/filler", std::string(5 << 20, 'f'));
    EXPECT_EQ(writableBytes("/firmware"), 0u) << "less than the margin is free";
    EXPECT_EQ(writableBytes("/firmware/no-such-folder"), 0u);
}

// The limit counts bytes, whatever unit the shell's "ulimit" takes, and the
// log shows the command as it was given.
TEST(SpaceBound, ACommandsFilesStopAtTheirBound)
{
    struct Case {
        int bytes;      // what the command writes
        int bound;
        int status;
    };
    const Case cases[] = {
        {100 * 1024, 100 * 1024, 0},
        {100 * 1024 + 1, 100 * 1024, kStoppedByBound},
        {3 << 20, 1 << 20, kStoppedByBound},
        {1, 0, kStoppedByBound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes) + " bytes, bound " + std::to_string(c.bound));
        fs::remove("/firmware/out");
        testsupport::LogCapture log;
        EXPECT_EQ(executeBoundedFormat(c.bound, "head -c %d /dev/zero > %s", c.bytes, "/firmware/out"), c.status);
        const auto size = fs::file_size("/firmware/out");
        EXPECT_LE(size, static_cast<std::uintmax_t>(c.bound));
        if (c.status == 0) {
            EXPECT_EQ(size, static_cast<std::uintmax_t>(c.bytes));
        }
        EXPECT_TRUE(log.contains("command: head -c " + std::to_string(c.bytes) + " /dev/zero > /firmware/out"));
        EXPECT_FALSE(log.contains("ulimit"));
    }
}

}  // namespace
