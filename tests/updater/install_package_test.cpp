// sandbox: --net --overlay /etc/ssl/certs --tmpfs /firmware
// Installing a package the server forces: it is run as root over "/", so
// only a package whose checksum matches and whose every entry stays inside
// the work folder may land, and nothing the server says may run a command.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "child_process.h"
#include "log_capture.h"
#include "lowest_room.h"
#include "small_tmpfs.h"
#include "space_bound.h"
#include "tarvex/exceptions.h"
#include "update_server_peer.h"
#include "updater.h"

using nlohmann::json;
using testsupport::readFile;
using testsupport::treeOf;
using testsupport::UpdateServerPeer;
using testsupport::writeFile;
namespace fs = std::filesystem;

namespace {

const std::string kPackage = "/firmware/update.tar.gz";

void sh(const std::string& command)
{
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// A package of the usual shape: package_overlay/opt/tarvex/installed.txt.
void makeGoodPackage(const std::string& path)
{
    sh("rm -rf /tmp/tree && mkdir -p /tmp/tree/package_overlay/opt/tarvex && "
       "echo new > /tmp/tree/package_overlay/opt/tarvex/installed.txt && "
       "tar -C /tmp/tree -czf " + path + " package_overlay && "
       "md5sum " + path + " | cut -c1-32 > " + path + ".md5");
}

// A package of `mib` MiB of zeros, small once compressed.
void makeZerosPackage(const std::string& path, int mib)
{
    sh("/usr/bin/python3 " TARVEX_TEST_SOURCE_DIR "/peers/make_packages.py --zeros " + std::to_string(mib) + " " + path);
}

// A package of `count` files of `bytes` bytes each, in
// package_overlay/opt/tarvex/many/.
void makeManyFilesPackage(const std::string& path, int count, int bytes)
{
    sh("/usr/bin/python3 " TARVEX_TEST_SOURCE_DIR "/peers/make_packages.py --files " + std::to_string(count) + " " +
       std::to_string(bytes) + " " + path);
}

// A package of `count` empty folders in package_overlay/opt/tarvex/many/.
void makeManyFoldersPackage(const std::string& path, int count)
{
    sh("/usr/bin/python3 " TARVEX_TEST_SOURCE_DIR "/peers/make_packages.py --folders " + std::to_string(count) + " " +
       path);
}

// The check before tar found the package too large: tar never ran.
void expectRefusedBeforeTar(const testsupport::LogCapture& log, testsupport::LowestRoom& lowest)
{
    lowest.stop();
    EXPECT_TRUE(log.contains("Update package takes "));
    EXPECT_FALSE(log.contains("command: tar ")) << "tar ran";
    EXPECT_GE(lowest.bytes(), kFreeSpaceMargin) << "the margin was taken while the package was handled";
    EXPECT_GE(lowest.inodes(), kFreeInodeMargin) << "the inode margin was taken while the package was handled";
}

class InstallPackage : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const auto& e : fs::directory_iterator("/firmware"))
            fs::remove_all(e.path());
        fs::create_directories("/tmp/srv");
        makeGoodPackage("/tmp/srv/good.tar.gz");
        sh("/usr/bin/python3 " TARVEX_TEST_SOURCE_DIR "/peers/make_packages.py /tmp/srv");
        writeFile("/tmp/srv/bad.md5", "0123456789abcdef0123456789abcdef\n");
        server = std::make_unique<UpdateServerPeer>(json{{"routes", routes()}});
    }
    void TearDown() override { force_update = false; }

    static json routes()
    {
        json r;
        for (const char* name :
             {"good", "absolute", "dotdot", "symlink", "hardlink", "longname", "gzbomb", "tarbomb", "large", "many", "files",
              "folders"}) {
            const std::string file = std::string("/tmp/srv/") + name + ".tar.gz";
            r[std::string("GET /") + name + ".tar.gz"] = {{"file", file}};
            r[std::string("GET /") + name + ".tar.gz.md5"] = {{"file", file + ".md5"}};
        }
        r["GET /badsum.tar.gz"] = {{"file", "/tmp/srv/good.tar.gz"}};
        r["GET /badsum.tar.gz.md5"] = {{"file", "/tmp/srv/bad.md5"}};
        r["GET /nosum.tar.gz"] = {{"file", "/tmp/srv/good.tar.gz"}};
        r["GET /moved.tar.gz"] = {{"status", 302}, {"redirect", "/good.tar.gz"}};
        r["GET /moved.tar.gz.md5"] = {{"status", 302}, {"redirect", "/good.tar.gz.md5"}};
        r["GET /endless.tar.gz"] = {{"endless", true}};
        r["GET /overannounced.tar.gz"] = {{"endless", true}, {"length", 1LL << 30}};
        r["GET /endlesssum.tar.gz"] = {{"file", "/tmp/srv/good.tar.gz"}};
        r["GET /endlesssum.tar.gz.md5"] = {{"endless", true}};
        return r;
    }

    // The step's text, or "" when it installed.
    std::string install(const std::string& url)
    {
        Updater updater({std::chrono::milliseconds(1), std::chrono::milliseconds(1), std::chrono::milliseconds(1)});
        try {
            EXPECT_EQ(updater.installPackage(url, kPackage), 0);
            return "";
        } catch (const tarvex::update_error& e) {
            return e.what();
        }
    }

    std::unique_ptr<UpdateServerPeer> server;
};

TEST_F(InstallPackage, InstallsTheOverlayOfAGoodPackageAndCleansUp)
{
    // Left by an earlier attempt that failed after unpacking.
    fs::create_directories("/firmware/tmp/package_overlay/opt/tarvex");
    writeFile("/firmware/tmp/package_overlay/opt/tarvex/stale.txt", "old");

    EXPECT_EQ(install("https://127.0.0.1/moved.tar.gz"), "");
    EXPECT_EQ(readFile("/opt/tarvex/installed.txt"), "new\n");
    EXPECT_FALSE(fs::exists("/opt/tarvex/stale.txt")) << "an earlier attempt's files were installed";
    EXPECT_FALSE(fs::exists("/firmware/tmp"));
    EXPECT_FALSE(fs::exists("/firmware/update.tar"));
    for (const auto& r : server->requests())
        EXPECT_FALSE(r["headers"].contains("Authorization"));
}

// Every installed file replaces the old one whole: a program that still has
// the old file open (or a power cut mid-way) never sees it half rewritten.
TEST_F(InstallPackage, ReplacesInstalledFilesWholeKeepingTheirMode)
{
    writeFile("/opt/tarvex/installed.txt", "old content that is longer than the new one\n", 0600);
    FILE* open = std::fopen("/opt/tarvex/installed.txt", "r");
    ASSERT_NE(open, nullptr);
    sh("chmod 0750 /tmp/tree/package_overlay/opt/tarvex/installed.txt && "
       "tar -C /tmp/tree -czf /tmp/srv/good.tar.gz package_overlay && "
       "md5sum /tmp/srv/good.tar.gz | cut -c1-32 > /tmp/srv/good.tar.gz.md5");

    EXPECT_EQ(install("https://127.0.0.1/good.tar.gz"), "");
    char buf[128] = {};
    std::fread(buf, 1, sizeof buf - 1, open);
    std::fclose(open);
    EXPECT_STREQ(buf, "old content that is longer than the new one\n");
    EXPECT_EQ(readFile("/opt/tarvex/installed.txt"), "new\n");
    EXPECT_EQ(fs::status("/opt/tarvex/installed.txt").permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    for (const auto& e : fs::directory_iterator("/opt/tarvex"))
        EXPECT_EQ(e.path().filename().string().find("installed.txt."), std::string::npos) << e.path();
}

TEST_F(InstallPackage, RefusesHostileArchivesBeforeAnythingIsUnpacked)
{
    writeFile("/tmp/secret", "secret");
    for (const char* name : {"absolute", "dotdot", "symlink", "hardlink", "longname"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(install(std::string("https://127.0.0.1/") + name + ".tar.gz"), "Cannot untar update package (tar)");
        EXPECT_FALSE(fs::exists("/tmp/pwned"));
        EXPECT_FALSE(fs::exists("/firmware/tmp/package_overlay")) << "nothing is extracted";
        EXPECT_FALSE(fs::exists("/tmp/harmless"));
    }
    EXPECT_EQ(readFile("/tmp/secret"), "secret");
}

TEST_F(InstallPackage, FailsEachStepWithItsText)
{
    struct Case {
        const char* url;
        bool force;
        const char* text;
    };
    const Case cases[] = {
        {"https://127.0.0.1/badsum.tar.gz", false, "Hashsum not ok (md5sum)"},
        // "--force" is about the image: a download is always compared.
        {"https://127.0.0.1/badsum.tar.gz", true, "Hashsum not ok (md5sum)"},
        {"https://127.0.0.1/missing.tar.gz", false, "Cannot get update package (wget)"},
        {"https://127.0.0.1/nosum.tar.gz", false, "Cannot get md5 file (wget)"},
        {"ftp://127.0.0.1/good.tar.gz", false, "Cannot get update package (wget)"},
        {"file:///tmp/srv/good.tar.gz", false, "Cannot get update package (wget)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        force_update = c.force;
        EXPECT_EQ(install(c.url), c.text);
        EXPECT_FALSE(fs::exists("/opt/tarvex/installed.txt"));
    }
}

TEST_F(InstallPackage, AUrlCannotRunACommand)
{
    for (const std::string url : {"https://127.0.0.1/good.tar.gz;touch /tmp/mark1",
                                   "https://127.0.0.1/good.tar.gz$(touch /tmp/mark2)",
                                   "https://127.0.0.1/good.tar.gz`touch /tmp/mark3`",
                                   "'; touch /tmp/mark4; '"}) {
        SCOPED_TRACE(url);
        EXPECT_NE(install(url), "");
    }
    for (const char* mark : {"/tmp/mark1", "/tmp/mark2", "/tmp/mark3", "/tmp/mark4"})
        EXPECT_FALSE(fs::exists(mark)) << mark;
}

// On a 64 MiB /firmware a package that never ends, whether in its download
// or in its unpacking, stops where the room left on the partition would run
// short, fails its own step and takes everything it wrote with it; the image
// written earlier stays. A large package that fits still installs.
TEST_F(InstallPackage, APackageWithoutEndStopsAtTheRoomLeftAndLeavesNothingBehind)
{
    makeZerosPackage("/tmp/srv/gzbomb.tar.gz", 80);   // unzips past the room
    makeZerosPackage("/tmp/srv/tarbomb.tar.gz", 36);  // unzips, then unpacks past it
    makeZerosPackage("/tmp/srv/large.tar.gz", 16);    // unzipped and unpacked: 32 MiB
    testsupport::SmallTmpfs firmware("/firmware", 64 << 20);
    writeFile("/firmware/sysimage-nand.img", "NAND-IMAGE-v2\n");
    writeFile("/firmware/sysimage-nand.img.md5", "an earlier marker");
    const std::vector<std::string> earlierFiles = {"sysimage-nand.img", "sysimage-nand.img.md5"};

    struct Case {
        const char* path;
        const char* text;
        const char* logged;
    };
    const Case cases[] = {
        {"/endless.tar.gz", "Cannot get update package (wget)", "answer larger than the room left beside"},
        // Announced larger than the room: refused before its body.
        {"/overannounced.tar.gz", "Cannot get update package (wget)", "answer larger than the room left beside"},
        {"/endlesssum.tar.gz", "Cannot get md5 file (wget)", "answer larger than the room left beside"},
        {"/gzbomb.tar.gz", "Cannot unzip update package (gzip)", "unzips past the room left in /firmware"},
        // Its bytes alone are past the room, in blocks of any size.
        {"/tarbomb.tar.gz", "Cannot untar update package (tar)", "unpacks past the room left in /firmware/tmp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        testsupport::LogCapture log;
        testsupport::LowestRoom lowest("/firmware");
        EXPECT_EQ(install(std::string("https://127.0.0.1") + c.path), c.text);
        EXPECT_TRUE(log.contains(c.logged));
        if (std::string(c.path) == "/tarbomb.tar.gz") {
            expectRefusedBeforeTar(log, lowest);
        }
        lowest.stop();
        EXPECT_GE(lowest.bytes(), kFreeSpaceMargin) << "each stops before the margin";
        EXPECT_EQ(treeOf("/firmware"), earlierFiles) << "what the package wrote is removed";
        EXPECT_EQ(readFile("/firmware/sysimage-nand.img"), "NAND-IMAGE-v2\n");
        EXPECT_GE(firmware.freeBytes(), (64u << 20) - (1u << 20));
    }

    EXPECT_EQ(install("https://127.0.0.1/large.tar.gz"), "");
    EXPECT_EQ(fs::file_size("/opt/tarvex/zeros.bin"), 16u << 20);
    EXPECT_EQ(treeOf("/firmware"),
              (std::vector<std::string>{"sysimage-nand.img", "sysimage-nand.img.md5", "update.tar.gz",
                                        "update.tar.gz.md5"}));
    fs::remove("/opt/tarvex/zeros.bin");
}

// A /firmware with less than the margin free refuses a package before asking
// for it: a limit of nothing would be no limit at all, and an answer without
// end would take the last bytes of the partition.
TEST_F(InstallPackage, NoDownloadStartsWithoutRoomLeft)
{
    testsupport::SmallTmpfs firmware("/firmware", 8 << 20);
    writeFile("/firmware/sysimage-nand.img", std::string(5 << 20, 'i'));
    const std::uint64_t freeBytes = firmware.freeBytes();
    ASSERT_LT(freeBytes, kFreeSpaceMargin);
    testsupport::LogCapture log;

    EXPECT_EQ(install("https://127.0.0.1/endless.tar.gz"), "Cannot get update package (wget)");
    EXPECT_TRUE(log.contains("less than 4194304 bytes free beside /firmware/update.tar.gz"));
    EXPECT_TRUE(server->requests().empty()) << "the package was asked for";
    EXPECT_EQ(firmware.freeBytes(), freeBytes);
    EXPECT_EQ(treeOf("/firmware"), (std::vector<std::string>{"sysimage-nand.img"}));
}

// Every file and folder takes at least a block and an inode, however small:
// a package of many small files whose bytes fit the room left on /firmware
// would still fill it, or use up its inodes. It is stopped like one whose
// bytes do not fit, before tar runs, and takes everything it wrote with it,
// so /firmware has its room and inodes back; the margin stays free
// throughout. One that fits on disk installs. The first two are short of
// blocks only, and only when counted in tmpfs's 4 KiB blocks (in 512-byte
// ones they would fit); the third is short of inodes only.
TEST_F(InstallPackage, ManySmallFilesStopAtTheRoomLeftOnDiskAndLeaveNothingBehind)
{
    struct Case {
        int files;
        int bytes;  // each
        std::uint64_t firmwareBytes;
        std::optional<std::uint64_t> firmwareInodes;  // tmpfs's default when none
        bool installs;
    };
    const Case cases[] = {
        {9000, 1, 24 << 20, {}, false},  // 9 MiB of archive, 36 MiB on disk
        {24000, 1, 64 << 20, {}, false},
        {3000, 0, 64 << 20, 2000, false},  // inodes run out, blocks do not
        {1000, 1, 24 << 20, {}, true},
        {500, 0, 64 << 20, 2000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.files) + " files of " + std::to_string(c.bytes) + " bytes on " +
                     std::to_string(c.firmwareBytes >> 20) + " MiB, " +
                     (c.firmwareInodes ? std::to_string(*c.firmwareInodes) : "default") + " inodes");
        makeManyFilesPackage("/tmp/srv/many.tar.gz", c.files, c.bytes);
        testsupport::SmallTmpfs firmware("/firmware", c.firmwareBytes, c.firmwareInodes);
        writeFile("/firmware/sysimage-nand.img", "NAND-IMAGE-v2\n");
        writeFile("/firmware/sysimage-nand.img.md5", "an earlier marker");
        const std::uint64_t freeBytes = firmware.freeBytes();
        const std::uint64_t freeInodes = firmware.freeInodes();
        testsupport::LogCapture log;
        testsupport::LowestRoom lowest("/firmware");

        const std::string text = install("https://127.0.0.1/many.tar.gz");
        if (c.installs) {
            EXPECT_EQ(text, "");
            EXPECT_EQ(treeOf("/opt/tarvex/many").size(), static_cast<size_t>(c.files));
            fs::remove_all("/opt/tarvex/many");
            continue;
        }
        EXPECT_EQ(text, "Cannot untar update package (tar)");
        expectRefusedBeforeTar(log, lowest);
        EXPECT_TRUE(log.contains("Update package unpacks past the room left in /firmware/tmp"));
        EXPECT_TRUE(log.contains("Update package removed: /firmware/update.tar.gz"));
        EXPECT_EQ(treeOf("/firmware"), (std::vector<std::string>{"sysimage-nand.img", "sysimage-nand.img.md5"}))
            << "what the package wrote is removed";
        EXPECT_EQ(firmware.freeBytes(), freeBytes);
        EXPECT_EQ(firmware.freeInodes(), freeInodes);
        EXPECT_FALSE(fs::exists("/opt/tarvex/many"));
    }
}

// Another writer on /firmware takes its room after the check before tar
// measured it: tar then runs out of space or inodes part-way. However tar
// ends (GNU tar 2, busybox tar 1 when a file cannot be written, and 0 when
// it only could not make folders), the unpack is stopped by its bound: the
// step fails, nothing of the package is installed, and everything it wrote
// is removed. The other writer's files are its own and stay.
TEST_F(InstallPackage, AnUnpackThatRunsOutOfRoomIsStoppedByItsBoundWhateverTarsStatus)
{
    makeManyFilesPackage("/tmp/srv/files.tar.gz", 600, 8192);  // 4.9 MB of data, 7.4 MB on disk
    makeManyFoldersPackage("/tmp/srv/folders.tar.gz", 300);
    sh("rm -rf /tmp/standin && mkdir -p /tmp/standin && ln -s " TARVEX_TEST_SOURCE_DIR
       "/peers/tar_beside_another_writer.sh /tmp/standin/tar");
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", ("/tmp/standin:" + path).c_str(), 1);
    ::setenv("OTHER_WRITER_DIR", "/firmware/other", 1);

    struct Case {
        const char* tar;
        const char* package;
        const char* leaves;  // what the other writer leaves free
        std::uint64_t left;
    };
    const Case cases[] = {
        {"/usr/bin/tar", "files", "OTHER_WRITER_LEAVES_BYTES", kFreeSpaceMargin + (256 << 10)},
        {"busybox tar", "files", "OTHER_WRITER_LEAVES_BYTES", kFreeSpaceMargin + (256 << 10)},
        {"/usr/bin/tar", "folders", "OTHER_WRITER_LEAVES_INODES", kFreeInodeMargin + 20},
        {"busybox tar", "folders", "OTHER_WRITER_LEAVES_INODES", kFreeInodeMargin + 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tar) + ", " + c.package + ", " + c.leaves + "=" + std::to_string(c.left));
        ::setenv("REAL_TAR", c.tar, 1);
        ::unsetenv("OTHER_WRITER_LEAVES_BYTES");
        ::unsetenv("OTHER_WRITER_LEAVES_INODES");
        ::setenv(c.leaves, std::to_string(c.left).c_str(), 1);
        testsupport::SmallTmpfs firmware("/firmware", 24 << 20, 1000);
        writeFile("/firmware/sysimage-nand.img", "NAND-IMAGE-v2\n");
        writeFile("/firmware/sysimage-nand.img.md5", "an earlier marker");
        const std::uint64_t freeBytes = firmware.freeBytes();
        const std::uint64_t freeInodes = firmware.freeInodes();
        testsupport::LogCapture log;

        EXPECT_EQ(install(std::string("https://127.0.0.1/") + c.package + ".tar.gz"),
                  "Cannot untar update package (tar)");
        EXPECT_FALSE(log.contains("Update package takes ")) << "refused before tar: the other writer came too early";
        EXPECT_TRUE(log.contains("command: tar -xvf "));
        EXPECT_TRUE(log.contains("Update package unpacks past the room left in /firmware/tmp"));
        EXPECT_TRUE(log.contains("Update package removed: /firmware/update.tar.gz"));
        EXPECT_FALSE(fs::exists("/opt/tarvex/many")) << "a part of the package was installed";
        ASSERT_TRUE(fs::exists("/firmware/other"));
        fs::remove_all("/firmware/other");
        EXPECT_EQ(treeOf("/firmware"), (std::vector<std::string>{"sysimage-nand.img", "sysimage-nand.img.md5"}))
            << "what the package wrote is removed";
        EXPECT_EQ(firmware.freeBytes(), freeBytes);
        EXPECT_EQ(firmware.freeInodes(), freeInodes);
        fs::remove_all("/opt/tarvex/many");
    }
    ::setenv("PATH", path.c_str(), 1);
}

}  // namespace
