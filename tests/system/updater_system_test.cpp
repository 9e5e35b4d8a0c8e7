// sandbox: --net --overlay /etc/ssl/certs --overlay /usr/bin --overlay /dev --tmpfs /firmware --tmpfs /mnt
// sandbox: --preload @BIN@/tests/peers/libubifs-mount-double.so
// The real tarvex-updater as the board runs it at boot, against the scripted
// update server on 127.0.0.1:443, the fake flash tools, ext4 loop partitions
// for the SD and NAND roots and the fake init scripts. Checked by what the
// aircraft's owner would see: the flash, the files, the settings, the
// server's records, the status panel's texts, the log and the exit value.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "fake_init_scripts.h"
#include "flash_fakes.h"
#include "lowest_room.h"
#include "small_tmpfs.h"
#include "space_bound.h"
#include "tarvex/globals.h"
#include "tarvex/shared_records.h"
#include "update_server_peer.h"
#include "wait_until.h"

using nlohmann::json;
using testsupport::readFile;
using testsupport::UpdateServerPeer;
using testsupport::writeFile;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kLog = "/opt/tarvex/tarvex-updater.log";
// What a wait for the updater to reach a moment of its run allows: it only
// guards a hang. A run reaches every moment in seconds, more on a loaded
// machine with the sanitizers.
constexpr auto kReadyLimit = 90s;
const char* const kToken = "tok-7f3a9c";
const char* const kTurnCredential = "turn-cred-51x";

void sh(const std::string& command)
{
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// A running tarvex-updater with its output in /tmp/updater.out.
class UpdaterRun {
public:
    explicit UpdaterRun(std::vector<std::string> args)
    {
        args.insert(args.begin(), TARVEX_UPDATER_BIN);
        m_process = std::make_unique<testsupport::ChildProcess>([args] {
            std::vector<char*> argv;
            for (const auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            const int fd = ::open("/tmp/updater.out", O_WRONLY | O_CREAT | O_APPEND, 0644);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execv(argv[0], argv.data());
            return 127;
        });
    }
    // The exit value (main's -1 shows as 255), or -1000 when it did not end
    // in time (the child is then killed by ChildProcess). The limit only
    // guards a hang: on a loaded machine a whole install took over two
    // minutes, as each answer of the local server took seconds and one past
    // the client's 10 s time-out sent the run round its retry.
    int wait(std::chrono::seconds limit = 300s)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            siginfo_t info{};
            // WNOWAIT: ChildProcess::wait reaps it and gives the code.
            if (::waitid(P_PID, static_cast<id_t>(m_process->pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid != 0)
                return m_process->wait();
            if (std::chrono::steady_clock::now() > deadline)
                return -1000;
            std::this_thread::sleep_for(50ms);
        }
    }
    void signal(int sig) { ::kill(m_process->pid(), sig); }
    pid_t pid() const { return m_process->pid(); }

private:
    std::unique_ptr<testsupport::ChildProcess> m_process;
};

class UpdaterProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        // In the sanitizer build the sanitizer runtime is preloaded into every
        // program of the sandbox, the tools the updater and this test run
        // (python3, tar, gzip, md5sum) included: their leaks at exit are not
        // the updater's and must not fail them. Memory errors still abort.
        ::setenv("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=0", 1);
        testsupport::installFlashFakes();
        init.addAllServices();
        writeFile("/opt/tarvex/params.json", R"({"loggerSettings":{"logLevel":1,"maxSizeKB":1024,"maxFiles":3}})");
        writeFile("/opt/tarvex/constants.json", R"({"serverUrl":"https://127.0.0.1:8443/some/path"})");
        writeFile("/firmware/sysimage-nand.img", "NAND-IMAGE-v2\n");

        sh("rm -rf /tmp/sd /tmp/nand && mkdir -p /tmp/sd/etc/init.d /tmp/sd/opt/tarvex /tmp/sd/etc/network "
           "/tmp/nand/etc/init.d /tmp/nand/opt/tarvex /tmp/nand/etc/network");
        // Every preserved file, as the SD root of a board has them.
        for (const char* path : {"/etc/init.d/common-functions.sh", "/etc/init.d/monitor-daemon.sh",
                                 "/etc/init.d/S80dnsmasq", "/etc/init.d/S81tarvex-updater",
                                 "/etc/init.d/S82ffmpeg-rtsp-restreamer", "/etc/init.d/_S83streamer",
                                 "/etc/init.d/_S84tarvex", "/etc/resolv.conf", "/etc/resolv.conf.upstream",
                                 "/etc/dnsmasq.conf"})
            writeFile(std::string("/tmp/sd") + path, std::string("# sd ") + path + "\n", 0755);
        writeFile("/tmp/sd/etc/init.d/S80tarvex-connect", "#!/bin/sh\n# sd\n", 0755);
        writeFile("/tmp/sd/opt/tarvex/constants.json", R"({"serverUrl":"https://127.0.0.1"})");
        writeFile("/tmp/sd/etc/network/interfaces", "auto lo\n");
        sd = std::make_unique<testsupport::LoopImage>("/tmp/sd.img", "/tmp/sd");
        nand = std::make_unique<testsupport::LoopImage>("/tmp/nand.img", "/tmp/nand");
        testsupport::useAsUbiRootfs(*nand);
        ::unlink("/dev/mmcblk0p2");
        fs::create_symlink(sd->device(), "/dev/mmcblk0p2");

        tarvex::ModemData modem{};
        modem.imei = 866000111222333ULL;
        ASSERT_EQ(tarvex::SharedModemData::write(modem), 0);

        sh("rm -rf /tmp/tree /tmp/srv && mkdir -p /tmp/srv /tmp/tree/package_overlay/opt/tarvex && "
           "echo from-package > /tmp/tree/package_overlay/opt/tarvex/installed.txt && "
           "tar -C /tmp/tree -czf /tmp/srv/update.tar.gz package_overlay && "
           "md5sum /tmp/srv/update.tar.gz | cut -c1-32 > /tmp/srv/update.tar.gz.md5");
        sh("/usr/bin/python3 " TARVEX_TEST_SOURCE_DIR "/peers/make_packages.py /tmp/srv");
    }
    void TearDown() override
    {
        ::unlink("/dev/mmcblk0p2");
        nand.reset();
        sd.reset();
    }

    static json routes(const std::string& packageUrl)
    {
        return {
            {"POST /api/bv/login", {{"body", {{"accessToken", kToken}}}}},
            {"GET /api/bv/login",
             {{"body",
               {{"wsUrl", "wss://ws.example/device"},
                {"turnServers", {{{"url", "turn:turn.example"}, {"credential", kTurnCredential}, {"username", "u"}}}}}}}},
            {"POST /api/bv/version",
             {{"body", {{"firmwareVersion", 67842}, {"forcedUpdate", true}, {"url", packageUrl}}}}},
            {"GET /api/bv/config", {{"body", {{"camUrl", "rtsp://cam.example/stream"}}}}},
            {"POST /api/bv/status", {{"body", json::object()}}},
            {"GET /pkg/update.tar.gz", {{"file", "/tmp/srv/update.tar.gz"}}},
            {"GET /pkg/update.tar.gz.md5", {{"file", "/tmp/srv/update.tar.gz.md5"}}},
            {"GET /pkg/badsum.tar.gz", {{"file", "/tmp/srv/update.tar.gz"}}},
            {"GET /pkg/badsum.tar.gz.md5", {{"body", "ffffffffffffffffffffffffffffffff"}}},
            {"GET /pkg/symlink.tar.gz", {{"file", "/tmp/srv/symlink.tar.gz"}}},
            {"GET /pkg/symlink.tar.gz.md5", {{"file", "/tmp/srv/symlink.tar.gz.md5"}}},
            {"GET /pkg/dotdot.tar.gz", {{"file", "/tmp/srv/dotdot.tar.gz"}}},
            {"GET /pkg/dotdot.tar.gz.md5", {{"file", "/tmp/srv/dotdot.tar.gz.md5"}}},
            {"GET /pkg/linklink.tar.gz", {{"file", "/tmp/srv/linklink.tar.gz"}}},
            {"GET /pkg/linklink.tar.gz.md5", {{"file", "/tmp/srv/linklink.tar.gz.md5"}}},
            {"GET /pkg/twopax.tar.gz", {{"file", "/tmp/srv/twopax.tar.gz"}}},
            {"GET /pkg/twopax.tar.gz.md5", {{"file", "/tmp/srv/twopax.tar.gz.md5"}}},
            {"GET /pkg/afterzero.tar.gz", {{"file", "/tmp/srv/afterzero.tar.gz"}}},
            {"GET /pkg/afterzero.tar.gz.md5", {{"file", "/tmp/srv/afterzero.tar.gz.md5"}}},
            {"GET /pkg/endless.tar.gz", {{"endless", true}}},
            {"GET /pkg/gzbomb.tar.gz", {{"file", "/tmp/srv/gzbomb.tar.gz"}}},
            {"GET /pkg/gzbomb.tar.gz.md5", {{"file", "/tmp/srv/gzbomb.tar.gz.md5"}}},
            {"GET /pkg/many.tar.gz", {{"file", "/tmp/srv/many.tar.gz"}}},
            {"GET /pkg/many.tar.gz.md5", {{"file", "/tmp/srv/many.tar.gz.md5"}}},
            {"GET /pkg/folders.tar.gz", {{"file", "/tmp/srv/folders.tar.gz"}}},
            {"GET /pkg/folders.tar.gz.md5", {{"file", "/tmp/srv/folders.tar.gz.md5"}}},
        };
    }

    static tarvex::ExternalModuleData panel()
    {
        tarvex::ExternalModuleData data{};
        tarvex::SharedExternalModule::read(data);
        return data;
    }

    static void expectNoSecretInLog()
    {
        const std::string log = readFile(kLog) + readFile("/tmp/updater.out");
        EXPECT_FALSE(log.empty());
        for (const char* secret : {kToken, kTurnCredential, "73925846"})
            EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in the log";
    }

    // One run that the server answers with a forced package at `path`;
    // the body of the status report.
    json runWithPackage(const std::string& path, int& exitValue)
    {
        markImageWritten();
        UpdateServerPeer server(json{{"routes", routes("https://127.0.0.1" + path)}});
        UpdaterRun run({});
        exitValue = run.wait();
        const auto status = server.requests("POST", "/api/bv/status");
        return status.size() == 1 ? json::parse(status[0]["body"].get<std::string>()) : json();
    }

    // Marks the image in /firmware as written, so the run goes straight to
    // the server.
    static void markImageWritten()
    {
        sh("md5sum /firmware/sysimage-nand.img | cut -c1-32 | tr -d '\\n' > /firmware/sysimage-nand.img.md5");
    }
    // A written image on a /firmware mounted anew.
    static void writeWrittenImage()
    {
        writeFile("/firmware/sysimage-nand.img", "NAND-IMAGE-v2\n");
        markImageWritten();
    }
    void expectRefused(const struct BadPackage& c);
    void expectRefusedBeforeTar();
    void expectManySmallFilesRefused();
    void expectOtherWriterStopsTheUntar(const char* tar);

    testsupport::FakeInitScripts init;
    std::unique_ptr<testsupport::LoopImage> sd, nand;
};

TEST_F(UpdaterProgram, AFirstRunInstallsEverythingAndASecondWritesNoFlash)
{
    UpdateServerPeer server(json{{"routes", routes("https://127.0.0.1/pkg/update.tar.gz")}});
    {
        UpdaterRun run({});
        ASSERT_EQ(run.wait(), 0) << readFile("/tmp/updater.out");
    }
    EXPECT_EQ(testsupport::mtdCalls(),
              (std::vector<std::string>{"mtd erase /dev/mtd0", "mtd write /firmware/sysimage-nand.img /dev/mtd0"}));
    EXPECT_EQ(readFile("/tmp/flash/mtd0"), "NAND-IMAGE-v2\n");
    EXPECT_NE(readFile(kLog).find("Files update successfully"), std::string::npos);
    EXPECT_EQ(nand->readFile("/etc/init.d/S80tarvex-connect"), "#!/bin/sh\n# sd\n");
    EXPECT_EQ(nand->readFile("/etc/network/interfaces"), "auto lo\n");
    EXPECT_EQ(readFile("/opt/tarvex/installed.txt"), "from-package\n");

    // The remote default keeps only the scheme and host of the server URL.
    const auto requests = server.requests();
    ASSERT_GE(requests.size(), 5u);
    EXPECT_EQ(requests[0]["path"], "/api/bv/login");
    EXPECT_FALSE(requests[0]["headers"].contains("Authorization"));
    for (const auto& r : server.requests()) {
        if (r["path"].get<std::string>().rfind("/api/bv/", 0) == 0 && r != requests[0]) {
            EXPECT_EQ(r["headers"]["Authorization"], std::string("Bearer ") + kToken) << r["path"];
        }
        if (r["path"].get<std::string>().rfind("/pkg/", 0) == 0) {
            EXPECT_FALSE(r["headers"].contains("Authorization")) << r["path"];
        }
    }
    EXPECT_EQ(server.requests("POST", "/api/bv/status").at(0)["body"], R"({"code":0,"msg":"OK"})");

    const std::string params = readFile("/opt/tarvex/params.json");
    EXPECT_EQ(params.find(kTurnCredential), std::string::npos) << "server settings stored in clear";
    tarvex::Globals::m_parameters.init();
    const auto settings = tarvex::Globals::m_parameters.serverSettings();
    EXPECT_EQ(settings.wsUrl, "wss://ws.example/device");
    EXPECT_EQ(settings.camUrl, "rtsp://cam.example/stream");
    ASSERT_EQ(settings.turnServers.size(), 1u);

    const auto data = panel();
    EXPECT_STREQ(data.state_str, "Ready...");
    EXPECT_STREQ(data.status_str, "Done");
    EXPECT_EQ(data.state_source, 1);
    EXPECT_EQ(data.state, 0);
    const auto calls = init.calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "/etc/init.d/S82ffmpeg-rtsp-restreamer stop"), calls.end());
    expectNoSecretInLog();

    {
        UpdaterRun again({});
        ASSERT_EQ(again.wait(), 0);
    }
    EXPECT_EQ(testsupport::mtdCalls().size(), 2u) << "the second run wrote the flash again";
}

// Seconds of the day of every log line holding `text` ("[2026-12-14
// 09:15:01.123] ..." lines).
std::vector<double> loggedAt(const std::string& text)
{
    std::vector<double> at;
    std::istringstream log(readFile(kLog));
    for (std::string line; std::getline(log, line);) {
        int h = 0, m = 0;
        double sec = 0;
        if (line.find(text) != std::string::npos && line.size() > 24 &&
            std::sscanf(line.c_str() + 12, "%d:%d:%lf", &h, &m, &sec) == 3)
            at.push_back(h * 3600 + m * 60 + sec);
    }
    return at;
}

TEST_F(UpdaterProgram, WaitsForAServerThatIsDownAndThenSucceeds)
{
    markImageWritten();
    ::unlink("/tmp/updater.out");
    UpdaterRun run({});
    ASSERT_TRUE(testsupport::waitUntil([] { return std::string(panel().status_str).rfind("Error: ", 0) == 0; },
                                       kReadyLimit, 50ms));
    EXPECT_STREQ(panel().status_str, "Error: 7") << "connection refused, shown on the panel";
    // A second attempt fails too before the server comes up (the console
    // copy of the log is written at once, the file only when flushed).
    ASSERT_TRUE(testsupport::waitUntil(
        [] {
            const std::string out = readFile("/tmp/updater.out");
            const auto first = out.find("Http error: 7");
            return first != std::string::npos && out.find("Http error: 7", first + 1) != std::string::npos;
        },
        kReadyLimit, 50ms));

    UpdateServerPeer server(json{{"routes", routes("https://127.0.0.1/pkg/update.tar.gz")}});
    EXPECT_EQ(run.wait(), 0);
    EXPECT_EQ(server.requests("POST", "/api/bv/status").at(0)["body"], R"({"code":0,"msg":"OK"})");
    EXPECT_STREQ(panel().status_str, "Done");

    const auto errors = loggedAt("Http error: 7");
    ASSERT_GE(errors.size(), 2u);
    for (size_t i = 1; i < errors.size(); ++i) {
        EXPECT_GE(errors[i] - errors[i - 1], 5.5) << "attempts are 6 s apart";
        EXPECT_LE(errors[i] - errors[i - 1], 7.5);
    }
}

struct BadPackage {
    const char* path;
    const char* msg;
};

void UpdaterProgram::expectRefused(const BadPackage& c)
{
    SCOPED_TRACE(c.path);
    int exitValue = 0;
    const json status = runWithPackage(c.path, exitValue);
    EXPECT_EQ(exitValue, 18);
    EXPECT_EQ(status, json({{"code", 18}, {"msg", c.msg}}));
    EXPECT_FALSE(fs::exists("/opt/tarvex/installed.txt"));
    EXPECT_FALSE(fs::exists("/tmp/pwned"));
    EXPECT_FALSE(fs::exists("/tmp/harmless"));
    for (const char* mark : {"/tmp/mark1", "/tmp/mark2", "/tmp/mark3"})
        EXPECT_FALSE(fs::exists(mark)) << mark;
    EXPECT_STREQ(panel().state_str, "Ready...");
}

TEST_F(UpdaterProgram, AHostileArchiveIsReportedAndNothingLandsOutsideTheWorkFolder)
{
    expectRefused({"/pkg/symlink.tar.gz", "Cannot untar update package (tar)"});
    expectRefused({"/pkg/dotdot.tar.gz", "Cannot untar update package (tar)"});
}

// A /firmware of 64 MiB holding the image written at an earlier boot: a
// package server that never stops sending, or a package that unzips to far
// more than the partition holds, fails the update with its step's text and
// leaves /firmware as it was, so the next update finds its room.
TEST_F(UpdaterProgram, APackageWithoutEndFailsItsStepAndLeavesFirmwareAsItWas)
{
    sh("/usr/bin/python3 " TARVEX_TEST_SOURCE_DIR "/peers/make_packages.py --zeros 100 /tmp/srv/gzbomb.tar.gz");
    testsupport::SmallTmpfs firmware("/firmware", 64 << 20);
    writeFile("/firmware/sysimage-nand.img", "NAND-IMAGE-v2\n");
    for (const BadPackage c : {BadPackage{"/pkg/endless.tar.gz", "Cannot get update package (wget)"},
                               BadPackage{"/pkg/gzbomb.tar.gz", "Cannot unzip update package (gzip)"}}) {
        expectRefused(c);
        EXPECT_EQ(testsupport::treeOf("/firmware"),
                  (std::vector<std::string>{"sysimage-nand.img", "sysimage-nand.img.md5"}))
            << c.path;
        EXPECT_EQ(readFile("/firmware/sysimage-nand.img"), "NAND-IMAGE-v2\n");
        EXPECT_NE(readFile(kLog).find("Update package removed: /firmware/update.tar.gz"), std::string::npos);
    }
    EXPECT_TRUE(testsupport::mtdCalls().empty()) << "the image was written already";
}

// Busybox tar as the board's "tar": it reads on past a lone zero block and
// takes the last of two pax headers, where GNU tar does neither.
void useBusyboxAsTar()
{
    sh("test -e /usr/bin/tar.gnu || mv /usr/bin/tar /usr/bin/tar.gnu");
    sh("ln -sf /usr/bin/busybox /usr/bin/tar");
}

void useGnuTar()
{
    sh("test ! -e /usr/bin/tar.gnu || mv -f /usr/bin/tar.gnu /usr/bin/tar");
}

// Every file and folder takes a block and an inode, however small: a package
// of 9,000 one-byte files (9 MiB of archive, 36 MiB on disk) would fill a
// 24 MiB /firmware, one of 3,000 empty files would use up the inodes of a
// /firmware that has few. Both are refused by the check before tar (the
// first only for its blocks, and only in the file system's 4 KiB ones, the
// second only for its inodes), so the margin stays free throughout. The
// update fails at its untar step, and /firmware is as it was: the package
// and its files gone, its room and inodes back.
void UpdaterProgram::expectManySmallFilesRefused()
{
    struct Case {
        int files;
        int bytes;  // each
        std::uint64_t firmwareBytes;
        std::optional<std::uint64_t> firmwareInodes;  // tmpfs's default when none
    };
    for (const Case& c : {Case{9000, 1, 24 << 20, {}}, Case{3000, 0, 64 << 20, 2000}}) {
        SCOPED_TRACE(std::to_string(c.files) + " files of " + std::to_string(c.bytes) + " bytes");
        sh("/usr/bin/python3 " TARVEX_TEST_SOURCE_DIR "/peers/make_packages.py --files " + std::to_string(c.files) +
           " " + std::to_string(c.bytes) + " /tmp/srv/many.tar.gz");
        testsupport::SmallTmpfs firmware("/firmware", c.firmwareBytes, c.firmwareInodes);
        writeWrittenImage();
        const std::uint64_t freeBytes = firmware.freeBytes();
        const std::uint64_t freeInodes = firmware.freeInodes();
        ::unlink(kLog.c_str());
        ::unlink("/tmp/updater.out");
        testsupport::LowestRoom lowest("/firmware");
        expectRefused({"/pkg/many.tar.gz", "Cannot untar update package (tar)"});
        lowest.stop();
        EXPECT_GE(lowest.bytes(), kFreeSpaceMargin) << "the margin was taken while the package was handled";
        EXPECT_GE(lowest.inodes(), kFreeInodeMargin) << "the inode margin was taken while the package was handled";
        EXPECT_NE(readFile(kLog).find("Update package takes "), std::string::npos) << "not refused before tar";
        EXPECT_EQ(readFile("/tmp/updater.out").find("command: tar "), std::string::npos) << "tar ran";
        EXPECT_STREQ(panel().status_str, "Error: Cannot untar ");
        EXPECT_NE(readFile(kLog).find("Update package removed: /firmware/update.tar.gz"), std::string::npos);
        EXPECT_EQ(testsupport::treeOf("/firmware"),
                  (std::vector<std::string>{"sysimage-nand.img", "sysimage-nand.img.md5"}));
        EXPECT_EQ(firmware.freeBytes(), freeBytes);
        EXPECT_EQ(firmware.freeInodes(), freeInodes);
        EXPECT_FALSE(fs::exists("/opt/tarvex/many"));
    }
}

TEST_F(UpdaterProgram, ManySmallFilesFailTheUntarWithGnuTarAndLeaveFirmwareAsItWas)
{
    expectManySmallFilesRefused();
}

TEST_F(UpdaterProgram, ManySmallFilesFailTheUntarWithBusyboxTarAndLeaveFirmwareAsItWas)
{
    useBusyboxAsTar();
    expectManySmallFilesRefused();
    useGnuTar();
}

// Another writer takes the room of /firmware after the updater measured it,
// just before tar runs (a stand-in "tar" first in PATH does that, then runs
// the real one): tar runs out of space, or of inodes part-way through the
// package's folders, where busybox tar still ends with 0. Either way the
// unpack is stopped by its bound: the update fails at its untar step,
// nothing of the package is installed, and what it wrote is removed.
void UpdaterProgram::expectOtherWriterStopsTheUntar(const char* tar)
{
    sh("/usr/bin/python3 " TARVEX_TEST_SOURCE_DIR "/peers/make_packages.py --files 600 8192 /tmp/srv/many.tar.gz");
    sh("/usr/bin/python3 " TARVEX_TEST_SOURCE_DIR "/peers/make_packages.py --folders 300 /tmp/srv/folders.tar.gz");
    sh("rm -rf /tmp/standin && mkdir -p /tmp/standin && ln -s " TARVEX_TEST_SOURCE_DIR
       "/peers/tar_beside_another_writer.sh /tmp/standin/tar");
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", ("/tmp/standin:" + path).c_str(), 1);
    ::setenv("OTHER_WRITER_DIR", "/firmware/other", 1);
    ::setenv("REAL_TAR", tar, 1);
    struct Case {
        const char* package;
        const char* leaves;  // what the other writer leaves free
        std::uint64_t left;
    };
    for (const Case& c : {Case{"/pkg/many.tar.gz", "OTHER_WRITER_LEAVES_BYTES", kFreeSpaceMargin + (256 << 10)},
                          Case{"/pkg/folders.tar.gz", "OTHER_WRITER_LEAVES_INODES", kFreeInodeMargin + 20}}) {
        SCOPED_TRACE(std::string(c.package) + ", " + c.leaves + "=" + std::to_string(c.left));
        ::unsetenv("OTHER_WRITER_LEAVES_BYTES");
        ::unsetenv("OTHER_WRITER_LEAVES_INODES");
        ::setenv(c.leaves, std::to_string(c.left).c_str(), 1);
        testsupport::SmallTmpfs firmware("/firmware", 24 << 20, 1000);
        writeWrittenImage();
        const std::uint64_t freeBytes = firmware.freeBytes();
        const std::uint64_t freeInodes = firmware.freeInodes();
        ::unlink(kLog.c_str());
        ::unlink("/tmp/updater.out");
        expectRefused({c.package, "Cannot untar update package (tar)"});
        const std::string log = readFile(kLog);
        EXPECT_EQ(log.find("Update package takes "), std::string::npos) << "refused before tar";
        EXPECT_NE(readFile("/tmp/updater.out").find("command: tar -xvf "), std::string::npos) << "tar did not run";
        EXPECT_NE(log.find("Update package unpacks past the room left in /firmware/tmp"), std::string::npos) << log;
        EXPECT_NE(log.find("Update package removed: /firmware/update.tar.gz"), std::string::npos);
        EXPECT_FALSE(fs::exists("/opt/tarvex/many")) << "a part of the package was installed";
        EXPECT_TRUE(fs::exists("/firmware/other"));
        fs::remove_all("/firmware/other");
        EXPECT_EQ(testsupport::treeOf("/firmware"),
                  (std::vector<std::string>{"sysimage-nand.img", "sysimage-nand.img.md5"}));
        EXPECT_EQ(firmware.freeBytes(), freeBytes);
        EXPECT_EQ(firmware.freeInodes(), freeInodes);
        fs::remove_all("/opt/tarvex/many");
    }
    ::setenv("PATH", path.c_str(), 1);
}

TEST_F(UpdaterProgram, AnotherWriterFillingFirmwareStopsGnuTarAtItsBound)
{
    expectOtherWriterStopsTheUntar("/usr/bin/tar");
}

TEST_F(UpdaterProgram, AnotherWriterFillingFirmwareStopsBusyboxTarAtItsBoundEvenWhenItEndsWell)
{
    expectOtherWriterStopsTheUntar("busybox tar");
}

// Shapes that GNU and busybox tar read differently are refused by the
// package check itself, before either tar runs.
void UpdaterProgram::expectRefusedBeforeTar()
{
    for (const char* package : {"linklink", "twopax", "afterzero"}) {
        ::unlink(kLog.c_str());
        expectRefused({(std::string("/pkg/") + package + ".tar.gz").c_str(), "Cannot untar update package (tar)"});
        EXPECT_NE(readFile(kLog).find("Update package refused: "), std::string::npos) << package;
        EXPECT_FALSE(fs::exists("/tmp/tmp/pwned"));
        EXPECT_FALSE(fs::exists("/firmware/tmp/tmp/pwned"));
    }
}

TEST_F(UpdaterProgram, ArchivesThatTarsReadDifferentlyAreRefusedBeforeGnuTarRuns)
{
    expectRefusedBeforeTar();
}

TEST_F(UpdaterProgram, ArchivesThatTarsReadDifferentlyAreRefusedBeforeBusyboxTarRuns)
{
    useBusyboxAsTar();
    expectRefusedBeforeTar();
    useGnuTar();
}

TEST_F(UpdaterProgram, AGoodPackageInstallsWithBusyboxTarAndWithForce)
{
    useBusyboxAsTar();
    int exitValue = 0;
    EXPECT_EQ(runWithPackage("/pkg/update.tar.gz", exitValue), json({{"code", 0}, {"msg", "OK"}}));
    EXPECT_EQ(exitValue, 0);
    EXPECT_EQ(readFile("/opt/tarvex/installed.txt"), "from-package\n");
    useGnuTar();

    // "--force" rewrites the image; the package is still compared with its
    // checksum, and a good one installs.
    ::unlink("/opt/tarvex/installed.txt");
    UpdateServerPeer server(json{{"routes", routes("https://127.0.0.1/pkg/update.tar.gz")}});
    UpdaterRun run({"--force"});
    EXPECT_EQ(run.wait(), 0) << readFile(kLog);
    EXPECT_EQ(server.requests("POST", "/api/bv/status").at(0)["body"], R"({"code":0,"msg":"OK"})");
    EXPECT_EQ(readFile("/opt/tarvex/installed.txt"), "from-package\n");
    EXPECT_EQ(testsupport::mtdCalls().size(), 2u) << "forced: the image is written again";
}

// A server answer that does not parse is reported by where it came from and
// its size: the parser's excerpt would carry the token or TURN credential.
TEST_F(UpdaterProgram, AnAnswerCutShortOrTooLargeIsReportedWithoutItsContent)
{
    markImageWritten();
    const std::string cutLogin = std::string(R"({"accessToken":")") + kToken;
    const std::string cutTurn =
        std::string(R"({"wsUrl":"wss://ws.example/device","turnServers":[{"url":"turn:x","credential":")") +
        kTurnCredential;
    testsupport::writeFile("/tmp/srv/huge.json", "{\"camUrl\":\"" + std::string(2 << 20, 'c') + "\"}");
    struct Case {
        const char* route;
        json answer;
        std::string msg;
    };
    const Case cases[] = {
        {"POST /api/bv/login", {{"body", cutLogin}},
         "Unreadable answer to /login: HTTP 200, " + std::to_string(cutLogin.size()) + " bytes"},
        {"GET /api/bv/login", {{"body", cutTurn}},
         "Unreadable answer to /login: HTTP 200, " + std::to_string(cutTurn.size()) + " bytes"},
        {"GET /api/bv/config", {{"file", "/tmp/srv/huge.json"}}, "Answer to /config larger than 1048576 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route);
        ::unlink(kLog.c_str());
        ::unlink("/tmp/updater.out");
        json r = routes("https://127.0.0.1/pkg/update.tar.gz");
        r["POST /api/bv/version"] = {{"body", {{"firmwareVersion", 67841}, {"forcedUpdate", false}, {"url", ""}}}};
        r[c.route] = c.answer;
        UpdateServerPeer server(json{{"routes", r}});
        UpdaterRun run({});
        EXPECT_EQ(run.wait(), 254);
        const auto status = server.requests("POST", "/api/bv/status");
        ASSERT_EQ(status.size(), 1u);
        EXPECT_EQ(json::parse(status[0]["body"].get<std::string>()), json({{"code", 254}, {"msg", c.msg}}));
        EXPECT_NE(readFile(kLog).find(c.msg), std::string::npos) << readFile(kLog);
        EXPECT_EQ(std::string(panel().status_str), ("Error: " + c.msg).substr(0, 20));
        expectNoSecretInLog();
    }
}

TEST_F(UpdaterProgram, ABadChecksumOrAUrlCarryingCommandsIsReported)
{
    expectRefused({"/pkg/badsum.tar.gz", "Hashsum not ok (md5sum)"});
    expectRefused({"/pkg/update.tar.gz;touch /tmp/mark1;$(touch /tmp/mark2);`touch /tmp/mark3`",
                   "Cannot get update package (wget)"});
}

// A remote step that throws must not exit with the 0 of a local step that
// went well: the board's scripts would take a failed update for success.
TEST_F(UpdaterProgram, ARemoteStepThatThrowsExitsWithMinusOne)
{
    markImageWritten();
    json failingReport = routes("https://127.0.0.1/pkg/update.tar.gz");
    failingReport["POST /api/bv/status"] = {{"status", 500}};
    {
        UpdateServerPeer server(json{{"routes", failingReport}});
        UpdaterRun run({});
        EXPECT_EQ(run.wait(), 255) << "main's -1";
        EXPECT_NE(readFile(kLog).find("Local firmware update successfully"), std::string::npos);
        EXPECT_NE(readFile(kLog).find("Firmware update critical: 500"), std::string::npos);
    }
    {
        // A "-r" value that does not parse: the local steps still run, the
        // remote one fails without a request.
        UpdateServerPeer server(json{{"routes", routes("https://127.0.0.1/pkg/update.tar.gz")}});
        UpdaterRun run({"-r", "not a url"});
        EXPECT_EQ(run.wait(), 255);
        EXPECT_TRUE(server.requests().empty());
        EXPECT_NE(readFile(kLog).find("Unexpected error: Invalid update server URL"), std::string::npos);
        EXPECT_EQ(std::string(panel().state_str), "Ready...");
    }
}

TEST_F(UpdaterProgram, StopAllOnlyStopsTheApplicationServices)
{
    UpdaterRun run({"-s"});
    EXPECT_EQ(run.wait(), 0);
    EXPECT_EQ(init.calls(), (std::vector<std::string>{
                                "/etc/init.d/_S84tarvex stop",
                                "/etc/init.d/S82ffmpeg-rtsp-restreamer stop",
                                "/etc/init.d/_S83streamer stop",
                                "/etc/init.d/S78starlink-stub stop",
                            }));
    EXPECT_STREQ(panel().state_str, "Stopping...");
    EXPECT_TRUE(testsupport::mtdCalls().empty());
}

TEST_F(UpdaterProgram, AnUnknownOptionTouchesNothing)
{
    UpdaterRun run({"--no-such-option"});
    EXPECT_NE(run.wait(), 0);
    EXPECT_TRUE(init.calls().empty());
    EXPECT_STREQ(panel().state_str, "");
}

void expectNoSanitizerReport()
{
    const std::string out = readFile("/tmp/updater.out");
    for (const char* report : {"AddressSanitizer", "runtime error:", "UndefinedBehaviorSanitizer"})
        EXPECT_EQ(out.find(report), std::string::npos) << out;
}

// A settings file whose values the updater reads have the wrong JSON type:
// each reads as its default, so the run does what it does on a file without
// them, a forced package installed and the server's settings stored. The log
// level's default is "off": a run with that level of the wrong type writes no
// log.
TEST_F(UpdaterProgram, SettingsOfTheWrongTypeReadAsTheirDefaultsAndTheUpdateRuns)
{
    const json logged = {{"logLevel", 1}, {"maxSizeKB", {{"kb", 1024}}}, {"maxFiles", json::array({3})}};
    struct Case {
        const char* name;
        json settings;
        bool logs;
    };
    const Case cases[] = {
        {"log sizes and server values of the wrong type",
         {{"loggerSettings", logged}, {"serverSettings", {{"wsUrl", json::array()}, {"turnServers", "none"}, {"camUrl", 7}}}},
         true},
        {"log level as text", {{"loggerSettings", {{"logLevel", "info"}}}}, false},
        {"log settings as text, server settings as text", {{"loggerSettings", "verbose"}, {"serverSettings", "wss://old"}},
         false},
        {"server settings as an array", {{"loggerSettings", logged}, {"serverSettings", json::array({1, 2})}}, true},
        {"encrypted flag as text", {{"loggerSettings", logged}, {"serverSettings", {{"encrypted", "yes"}}}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(kLog.c_str());
        ::unlink("/tmp/updater.out");
        ::unlink("/opt/tarvex/installed.txt");
        writeFile("/opt/tarvex/params.json", c.settings.dump());
        int exitValue = -1;
        EXPECT_EQ(runWithPackage("/pkg/update.tar.gz", exitValue), json({{"code", 0}, {"msg", "OK"}}));
        EXPECT_EQ(exitValue, 0) << readFile("/tmp/updater.out") << readFile(kLog);
        EXPECT_EQ(readFile("/opt/tarvex/installed.txt"), "from-package\n");
        if (c.logs) {
            EXPECT_NE(readFile(kLog).find("Remote firmware update successfully"), std::string::npos) << readFile(kLog);
        } else {
            EXPECT_EQ(readFile(kLog), "");
        }
        EXPECT_STREQ(panel().state_str, "Ready...");
        tarvex::Globals::m_parameters.init();
        EXPECT_EQ(tarvex::Globals::m_parameters.serverSettings().camUrl, "rtsp://cam.example/stream");
        expectNoSanitizerReport();
    }
}

// Polls `ready` until it holds; false after kReadyLimit.
template <typename F>
bool pollUntil(F ready)
{
    return testsupport::waitUntil(ready, kReadyLimit, 1ms);
}

// True while one of the process's open files is `path`.
bool holdsOpen(pid_t pid, const std::string& path)
{
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link;
        if (fs::read_symlink(fd.path(), link) == path)
            return true;
    }
    return false;
}

std::string digestOf(const std::string& file)
{
    sh("md5sum " + file + " | cut -c1-32 | tr -d '\\n' > /tmp/digest");
    return readFile("/tmp/digest");
}

// A stop signal at any moment of a run ends the updater at once, and what it
// had installed is whole: the settings and the image marker are the old or
// the new file, and the next run installs the package and trusts no piece of
// the stopped one.
TEST_F(UpdaterProgram, AStopSignalAtAnyMomentEndsTheRunAndLeavesNoHalfWrittenFile)
{
    // A package of many files, so its install takes a while.
    sh("mkdir -p /tmp/tree/package_overlay/opt/tarvex/pkg && cd /tmp/tree/package_overlay/opt/tarvex/pkg && "
       "for i in $(seq 150); do head -c 8192 /dev/urandom > f$i; done && "
       "tar -C /tmp/tree -czf /tmp/srv/update.tar.gz package_overlay && "
       "md5sum /tmp/srv/update.tar.gz | cut -c1-32 > /tmp/srv/update.tar.gz.md5");
    writeFile("/tmp/old-image", "NAND-IMAGE-v1\n");
    const std::string oldMarker = digestOf("/tmp/old-image");
    const std::string newMarker = digestOf("/firmware/sysimage-nand.img");

    struct Moment {
        const char* name;
        int sig;
        bool largeSettings;  // wide enough a load to be caught in it
        bool slowDownload;
        bool installing;  // the next run must then finish what it began
        std::function<bool(pid_t)> reached;
    };
    const Moment moments[] = {
        {"before main", SIGINT, false, false, false, [](pid_t) { return true; }},
        {"settings load", SIGTERM, true, false, false,
         [](pid_t pid) { return holdsOpen(pid, "/opt/tarvex/params.json"); }},
        {"slow download", SIGINT, false, true, true,
         [](pid_t) { return fs::exists("/firmware/update.tar.gz") && fs::file_size("/firmware/update.tar.gz") > 0; }},
        {"unpack", SIGTERM, false, false, true, [](pid_t) { return fs::exists("/firmware/tmp/package_overlay"); }},
        {"install", SIGINT, false, false, true,
         [](pid_t) { return fs::exists("/opt/tarvex/pkg") && !fs::is_empty("/opt/tarvex/pkg"); }},
    };
    for (const Moment& m : moments) {
        SCOPED_TRACE(std::string(m.name) + ", signal " + std::to_string(m.sig));
        sh("rm -rf /opt/tarvex/pkg /opt/tarvex/installed.txt /firmware/update.tar* /firmware/tmp");
        writeFile("/firmware/sysimage-nand.img.md5", oldMarker);
        json old = {{"loggerSettings", {{"logLevel", 1}, {"maxSizeKB", 1024}, {"maxFiles", 3}}}};
        if (m.largeSettings)
            old["padding"] = std::vector<std::string>(100000, std::string(60, 'p'));
        const std::string oldSettings = old.dump();
        writeFile("/opt/tarvex/params.json", oldSettings);

        json r = routes("https://127.0.0.1/pkg/update.tar.gz");
        if (m.slowDownload)
            r["GET /pkg/update.tar.gz"] = {{"file", "/tmp/srv/update.tar.gz"}, {"trickle", {{"bytes", 512}, {"every", 0.05}}}};
        {
            UpdateServerPeer server(json{{"routes", r}});
            UpdaterRun run({});
            ASSERT_TRUE(pollUntil([&] { return m.reached(run.pid()); })) << readFile(kLog);
            run.signal(m.sig);
            EXPECT_EQ(run.wait(2s), 128 + m.sig) << "not ended by the signal within 2 s";
        }

        const std::string settings = readFile("/opt/tarvex/params.json");
        if (settings != oldSettings) {
            const json stored = json::parse(settings, nullptr, false);
            EXPECT_TRUE(stored.is_object() && stored.contains("serverSettings")) << "a torn settings file";
        }
        const std::string marker = readFile("/firmware/sysimage-nand.img.md5");
        EXPECT_TRUE(marker == oldMarker || marker == newMarker) << "marker: " << marker;

        if (!m.installing) {
            EXPECT_EQ(settings, oldSettings);
            EXPECT_EQ(marker, oldMarker);
            continue;
        }
        // The next run, not stopped, puts everything in place.
        ::unlink("/tmp/updater.out");
        UpdateServerPeer server(json{{"routes", routes("https://127.0.0.1/pkg/update.tar.gz")}});
        UpdaterRun next({});
        EXPECT_EQ(next.wait(), 0) << readFile(kLog);
        EXPECT_EQ(readFile("/firmware/sysimage-nand.img.md5"), newMarker);
        EXPECT_EQ(readFile("/tmp/flash/mtd0"), "NAND-IMAGE-v2\n");
        EXPECT_EQ(std::system("diff -r /tmp/tree/package_overlay/opt/tarvex/pkg /opt/tarvex/pkg"), 0);
        EXPECT_EQ(testsupport::treeOf("/opt/tarvex/pkg").size(), 150u) << "a temporary file left beside them";
        tarvex::Globals::m_parameters.init();
        EXPECT_EQ(tarvex::Globals::m_parameters.serverSettings().camUrl, "rtsp://cam.example/stream");
        expectNoSanitizerReport();
    }
}

}  // namespace
