// sandbox: --tmpfs /firmware
// The bound on what an update package may write: the room left on its
// partition, and commands whose files cannot grow past it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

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

// Inodes have their margin too, and a file system that keeps no count of
// them (as UBIFS, or a tmpfs without a limit) never runs short of them.
TEST(SpaceBound, TheRoomLeftCountsInodesAndBlocks)
{
    {
        testsupport::SmallTmpfs firmware("/firmware", 8 << 20, 200);
        Room room = roomLeft("/firmware");
        EXPECT_EQ(room.inodes, firmware.freeInodes() - kFreeInodeMargin);
        EXPECT_EQ(room.blockSize, static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));
        EXPECT_FALSE(room.spent());
        while (firmware.freeInodes() > kFreeInodeMargin)
            testsupport::writeFile("/firmware/f" + std::to_string(firmware.freeInodes()), "");
        room = roomLeft("/firmware");
        EXPECT_EQ(room.inodes, 0u) << "no more than the margin is free";
        EXPECT_GT(room.bytes, 0u);
        EXPECT_TRUE(room.spent());
    }
    testsupport::SmallTmpfs unlimited("/firmware", 8 << 20, 0);
    EXPECT_EQ(roomLeft("/firmware").inodes, Room::kUncounted);
    EXPECT_FALSE(roomLeft("/firmware").spent());
    EXPECT_TRUE(roomLeft("/firmware/no-such-folder").spent());
}

// A command that ends having left less than the margin, in space or in
// inodes, ran out of room, whatever its own status: GNU and busybox tar both
// go on past "No space left on device" and end with a status of their own,
// 0 for busybox tar when all it could not do was make folders.
TEST(SpaceBound, ACommandThatRunsOutOfRoomCountsAsStoppedByItsBoundWhateverItsStatus)
{
    ASSERT_EQ(std::system("rm -rf /tmp/many && mkdir /tmp/many && cd /tmp/many && "
                          "for i in $(seq 3000); do echo > f$i; done && tar -cf /tmp/many.tar f* && rm -rf /tmp/many"),
              0);
    ASSERT_EQ(std::system("rm -rf /tmp/folders && mkdir /tmp/folders && cd /tmp/folders && "
                          "for i in $(seq 300); do mkdir d$i; done && tar -cf /tmp/folders.tar d* && rm -rf /tmp/folders"),
              0);
    struct Case {
        const char* what;
        std::string command;
        std::optional<std::uint64_t> inodes;
        int status;
    };
    const Case cases[] = {
        {"fills the space", "head -c 16777216 /dev/zero > /firmware/out", {}, kStoppedByBound},
        {"uses up the inodes", "for i in $(seq 200); do : > /firmware/f$i || exit 3; done", 100, kStoppedByBound},
        {"GNU tar of many small files", "tar -xf /tmp/many.tar -C /firmware", {}, kStoppedByBound},
        {"busybox tar of many small files", "busybox tar -xf /tmp/many.tar -C /firmware", {}, kStoppedByBound},
        {"GNU tar out of inodes", "tar -xf /tmp/many.tar -C /firmware", 1000, kStoppedByBound},
        {"busybox tar out of inodes", "busybox tar -xf /tmp/many.tar -C /firmware", 1000, kStoppedByBound},
        {"GNU tar out of inodes for folders", "tar -xf /tmp/folders.tar -C /firmware", 100, kStoppedByBound},
        // Busybox tar ends with 0 when it cannot make a folder.
        {"busybox tar out of inodes for folders", "busybox tar -xf /tmp/folders.tar -C /firmware", 100,
         kStoppedByBound},
        {"ends well, leaving less than the margin", "head -c 5242880 /dev/zero > /firmware/out", {}, kStoppedByBound},
        {"fails with room left", "head -c 1024 /dev/zero > /firmware/out; exit 3", {}, 3},
        {"ends well", "head -c 1024 /dev/zero > /firmware/out", {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::SmallTmpfs firmware("/firmware", 8 << 20, c.inodes);
        // A bound far past the room: only the room stops them.
        const int status = executeBoundedFormat(1 << 30, "%s", c.command.c_str());
        EXPECT_EQ(boundedStatus(status, "/firmware"), c.status) << "exit status " << status;
    }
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
