// sandbox: --overlay /usr/bin --tmpfs /mnt --preload @BIN@/tests/peers/libubifs-mount-double.so
// The preserved files copied from the SD root to the NAND root, on real ext4
// partitions (loop devices; the NAND's ubifs through a mount double). A
// half-written init script on the NAND root is an aircraft that no longer
// boots, and a failed copy must not pass for success.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "child_process.h"
#include "device_mount.h"
#include "flash_fakes.h"
#include "log_capture.h"
#include "updater.h"

using testsupport::LoopImage;
using testsupport::writeFile;
namespace fs = std::filesystem;

namespace {

// Gives all three UpdaterPauses 1 ms, so any pause the Updater takes between attempts or steps
// costs the tests almost nothing.
UpdaterPauses quick()
{
    return {std::chrono::milliseconds(1), std::chrono::milliseconds(1), std::chrono::milliseconds(1)};
}

using Files = std::vector<std::pair<std::string, std::string>>;

// Pairs each path with itself, so a file keeps the same path under both roots; for example,
// same({"/etc/resolv.conf"}) gives one pair of "/etc/resolv.conf" and "/etc/resolv.conf".
Files same(std::initializer_list<const char*> paths)
{
    Files f;
    for (const char* p : paths)
        f.emplace_back(p, p);
    return f;
}

class FilesUpdate : public ::testing::Test {
protected:
    // The two trees are built so that a copy must change something. The SD holds a new 0755 init
    // script and a relative symlink. The NAND holds an old 0644 script and a plain resolv.conf
    // where the link goes. The flash fakes are installed before the ubi tools can be called.
    void SetUp() override
    {
        testsupport::installFlashFakes();
        // Clears trees left by an earlier run, so a file from it cannot pass for one copied now.
        std::system("rm -rf /tmp/sd /tmp/nand");
        fs::create_directories("/tmp/sd/etc/init.d");
        fs::create_directories("/tmp/sd/opt/tarvex");
        writeFile("/tmp/sd/etc/init.d/S80tarvex-connect", "#!/bin/sh\necho new\n", 0755);
        writeFile("/tmp/sd/opt/tarvex/constants.json", R"({"serverUrl":"https://s"})");
        // The link's target does not exist on the SD, so the copy only succeeds if it keeps the
        // link as a link instead of following it.
        fs::create_symlink("../tmp/resolv.conf", "/tmp/sd/etc/resolv.conf");
        fs::create_directories("/tmp/nand/etc/init.d");
        fs::create_directories("/tmp/nand/opt/tarvex");
        writeFile("/tmp/nand/etc/init.d/S80tarvex-connect", "#!/bin/sh\necho old\n", 0644);
        writeFile("/tmp/nand/etc/resolv.conf", "nameserver 1.1.1.1\n");
        // Each tree becomes an ext4 image on a loop device. useAsUbiRootfs then makes the NAND
        // image the device that mounting the ubi rootfs reaches.
        sd = std::make_unique<LoopImage>("/tmp/sd.img", "/tmp/sd");
        nand = std::make_unique<LoopImage>("/tmp/nand.img", "/tmp/nand");
        testsupport::useAsUbiRootfs(*nand);
    }
    void TearDown() override
    {
        nand.reset();
        sd.reset();
    }

    std::unique_ptr<LoopImage> sd, nand;
};

TEST_F(FilesUpdate, CopiesEveryFileWholeWithItsModeAndLinks)
{
    Updater updater(quick());
    const Files files = same({"/etc/init.d/S80tarvex-connect", "/etc/resolv.conf", "/opt/tarvex/constants.json"});
    // The SD image is mounted at /mnt/from and the NAND rootfs at /mnt/to; 0 is the success code.
    EXPECT_EQ(updater.filesUpdate(sd->device(), "/dev/mtd4", files), 0);
    EXPECT_EQ(updater.getState(), UpdaterState::Done);
    EXPECT_FALSE(fs::exists("/mnt/from")) << "unmounted and removed";
    EXPECT_FALSE(fs::exists("/mnt/to"));

    EXPECT_EQ(nand->readFile("/etc/init.d/S80tarvex-connect"), "#!/bin/sh\necho new\n");
    EXPECT_EQ(nand->readFile("/opt/tarvex/constants.json"), R"({"serverUrl":"https://s"})");
    // The NAND's ubi volume is detached and attached again around the copy, and in that order.
    EXPECT_EQ(testsupport::ubiCalls(),
              (std::vector<std::string>{"ubidetach -p /dev/mtd4", "ubiattach -p /dev/mtd4"}));

    fs::create_directories("/tmp/look");
    // Mounts the NAND image read-only at a folder of its own, to see the mode and link exactly as
    // they were stored on disk.
    ASSERT_EQ(std::system(("mount -o ro " + nand->device() + " /tmp/look").c_str()), 0);
    struct stat st{};
    ASSERT_EQ(::stat("/tmp/look/etc/init.d/S80tarvex-connect", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u) << "an init script stays executable";
    EXPECT_EQ(fs::read_symlink("/tmp/look/etc/resolv.conf"), "../tmp/resolv.conf");
    // Any name holding ".tmp" would be a copy that was written beside its target and never renamed
    // over it.
    for (const auto& e : fs::recursive_directory_iterator("/tmp/look/etc"))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << "left behind: " << e.path();
    std::system("umount /tmp/look");
}

TEST_F(FilesUpdate, AFailedCopyFailsTheStepAndTheRestAreStillCopied)
{
    testsupport::LogCapture log;
    Updater updater(quick());
    // The missing file comes first, so the second one being copied shows that one failure does not
    // stop the loop.
    const Files files = same({"/etc/init.d/missing.sh", "/etc/init.d/S80tarvex-connect"});
    // 254 is the failure code here, while the state becomes Error.
    EXPECT_EQ(updater.filesUpdate(sd->device(), "/dev/mtd4", files), 254);
    EXPECT_EQ(updater.getState(), UpdaterState::Error);
    EXPECT_TRUE(log.contains(tarvex::level::err, "Failed to copy: 'No such file or directory'"));
    EXPECT_EQ(nand->readFile("/etc/init.d/S80tarvex-connect"), "#!/bin/sh\necho new\n");
}

TEST_F(FilesUpdate, AMountThatFailsNamesItsDeviceAndFolder)
{
    ::unlink("/tmp/ubi/rootfs-device");
    testsupport::LogCapture log;
    Updater updater(quick());
    EXPECT_EQ(updater.filesUpdate(sd->device(), "/dev/mtd4", same({"/opt/tarvex/constants.json"})), 254);
    EXPECT_EQ(updater.getState(), UpdaterState::Error);
    EXPECT_TRUE(log.contains(tarvex::level::critical,
                             "Files update error: Failed mount device 'ubi0:rootfs' to dir '/mnt/to'"));
    EXPECT_FALSE(fs::exists("/mnt/from")) << "the source is unmounted on the way out";
}

TEST_F(FilesUpdate, AMountFolderThatExistsIsUsedAndRemovedAfterwards)
{
    // A folder that is already there must not stop the mount, and it is still removed afterwards.
    fs::create_directories("/mnt/from");
    testsupport::LogCapture log;
    {
        DeviceMount mount(sd->device(), "ext4", "/mnt/from");
        EXPECT_EQ(mount.mount(), 0);
        // DeviceMount unmounts its folder before mounting. With nothing mounted there, this only
        // logs a warning with EINVAL.
        EXPECT_TRUE(log.contains(tarvex::level::warn, "Failed to unmount partition: 'Invalid argument'"))
            << "the unmount before mounting finds nothing mounted";
        EXPECT_TRUE(fs::exists("/mnt/from/opt/tarvex/constants.json"));
    }
    // Leaving the scope destroys the DeviceMount, which unmounts the partition and removes the
    // folder.
    EXPECT_FALSE(fs::exists("/mnt/from"));
    EXPECT_TRUE(log.contains(tarvex::level::info, "Partition unmounted successfully: '/mnt/from'"));
}

}  // namespace
