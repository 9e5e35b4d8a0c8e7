// sandbox: --overlay /usr/bin --tmpfs /firmware
// The local firmware image: written to flash through the board's mtd tool
// only when its marker does not show it written, and the marker kept true to
// what is on the flash (a wrong marker rewrites the NAND at every boot, or
// hides a failed write).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "child_process.h"
#include "flash_fakes.h"
#include "log_capture.h"
#include "tarvex/shared_records.h"
#include "updater.h"
#include "wait_until.h"

using testsupport::readFile;
using testsupport::writeFile;

namespace {

const std::string kImage = "/firmware/sysimage-nand.img";
// The marker holds the image's md5 digest. It sits beside the image, under the image's path with
// ".md5" added.
const std::string kMarker = kImage + ".md5";

UpdaterPauses quick()
{
    return {std::chrono::milliseconds(1), std::chrono::milliseconds(1), std::chrono::milliseconds(1)};
}

// Each test starts from a /firmware that holds only a known image, with that image's digest
// computed beforehand. force_update is a global, so TearDown turns it off again for the next test.
class LocalImage : public ::testing::Test {
protected:
    void SetUp() override
    {
        testsupport::installFlashFakes();
        for (const auto& e : std::filesystem::directory_iterator("/firmware"))
            std::filesystem::remove_all(e.path());
        writeFile(kImage, "IMAGE-1\n");
        digest = digestOf(kImage);
    }
    void TearDown() override { force_update = false; }

    // fgets with a limit of 33 reads at most 32 characters, which is only the hex digest and not
    // the file name md5sum prints after it. The result is empty if md5sum cannot run or prints
    // nothing.
    static std::string digestOf(const std::string& path)
    {
        std::string out;
        FILE* p = ::popen(("md5sum " + path).c_str(), "r");
        char buf[64] = {};
        if (p && std::fgets(buf, 33, p))
            out = buf;
        ::pclose(p);
        return out;
    }
    std::string digest;
};

TEST_F(LocalImage, WritesOnlyWhenTheMarkerDiffers)
{
    struct Case {
        const char* what;
        const char* marker;  // nullptr: none
        bool force;
        bool written;
    };
    // In a marker, "DIGEST" stands for the image's real digest; the loop below puts the digest in
    // its place.
    const Case cases[] = {
        {"marker matches", "DIGEST", false, false},
        {"marker matches, then text after it", "DIGEST\nrest", false, false},
        {"no marker", nullptr, false, true},
        {"other digest", "00000000000000000000000000000000", false, true},
        {"forced", "DIGEST", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh fakes for each case, so mtdCalls shows only that case's calls. Removing the flash
        // file lets a write show up in it.
        testsupport::installFlashFakes();
        ::unlink(kMarker.c_str());
        ::unlink("/tmp/flash/mtd0");
        if (c.marker) {
            std::string m = c.marker;
            if (m.rfind("DIGEST", 0) == 0)
                m = digest + m.substr(6);
            writeFile(kMarker, m);
        }
        force_update = c.force;
        Updater updater(quick());
        EXPECT_EQ(updater.localFirmwareUpdate("/dev/mtd0", kImage), 0);
        EXPECT_EQ(updater.getState(), UpdaterState::Done);
        if (c.written) {
            EXPECT_EQ(testsupport::mtdCalls(), (std::vector<std::string>{"mtd erase /dev/mtd0",
                                                                         "mtd write " + kImage + " /dev/mtd0"}));
            EXPECT_EQ(readFile("/tmp/flash/mtd0"), "IMAGE-1\n");
        } else {
            EXPECT_TRUE(testsupport::mtdCalls().empty());
        }
        // Even when nothing was written, the marker ends up holding just the 32 characters, with
        // no newline or trailing text.
        EXPECT_EQ(readFile(kMarker), digest) << "the marker holds exactly the digest";
        force_update = false;
    }
}

TEST_F(LocalImage, AFailedStepLeavesTheMarkerAndShowsAnError)
{
    testsupport::LogCapture log;
    {
        // A failed erase returns 3 and stops before the write. A failed write returns 4, and a
        // missing image returns 2 with the state set to Error.
        testsupport::failMtd("erase", true);
        Updater updater(quick());
        EXPECT_EQ(updater.localFirmwareUpdate("/dev/mtd0", kImage), 3);
        EXPECT_EQ(updater.getState(), UpdaterState::Error);
        EXPECT_EQ(testsupport::mtdCalls().size(), 1u) << "no write after a failed erase";
        EXPECT_TRUE(log.contains(tarvex::level::err, "Update error on erase_all()"));
    }
    {
        testsupport::installFlashFakes();
        testsupport::failMtd("write", true);
        Updater updater(quick());
        EXPECT_EQ(updater.localFirmwareUpdate("/dev/mtd0", kImage), 4);
        EXPECT_EQ(updater.getState(), UpdaterState::Error);
    }
    // No marker was written after either failed flash step. SetUp left none, so any marker here
    // would come from the failed runs.
    EXPECT_FALSE(std::filesystem::exists(kMarker));
    {
        Updater updater(quick());
        EXPECT_EQ(updater.localFirmwareUpdate("/dev/mtd0", "/firmware/missing.img"), 2);
        EXPECT_EQ(updater.getState(), UpdaterState::Error);
        EXPECT_TRUE(log.contains(tarvex::level::err, "Failed to hash file: /firmware/missing.img"));
    }
}

// A marker that cannot be stored must not pass for success: the next boot
// would write the flash again, and nobody would know why.
TEST_F(LocalImage, AMarkerThatCannotBeWrittenIsAFailure)
{
    // A folder where the marker file should go makes the write fail.
    std::filesystem::create_directories(kMarker);  // a folder where the marker goes
    testsupport::LogCapture log;
    Updater updater(quick());
    EXPECT_FALSE(updater.writeMd5(kImage));
    EXPECT_EQ(updater.getState(), UpdaterState::Error);
    // The whole update fails too, even though its flash steps succeed.
    EXPECT_NE(updater.localFirmwareUpdate("/dev/mtd0", kImage), 0);
    EXPECT_EQ(updater.getState(), UpdaterState::Error);
    EXPECT_TRUE(log.contains(tarvex::level::err, "Failed to write " + kMarker));
}

TEST_F(LocalImage, TheMarkerIsReplacedWhole)
{
    // An old marker longer than the digest shows whether the new one replaces the file whole or
    // only writes over its start.
    writeFile(kMarker, "an old marker that is longer than a digest, with a line end\n");
    Updater updater(quick());
    ASSERT_TRUE(updater.writeMd5(kImage));
    EXPECT_EQ(readFile(kMarker), digest);
    // Only the image and its marker may remain in /firmware; no temporary file may be left behind.
    for (const auto& e : std::filesystem::directory_iterator("/firmware"))
        EXPECT_TRUE(e.path() == kImage || e.path() == kMarker) << "left behind: " << e.path();
}

TEST(UpdaterStatus, PublishesTheStateAndACutErrorText)
{
    Updater updater(quick());
    // The state is set after the message, so the published status already carries the message.
    updater.setMessage("Cannot get update package (wget)");
    updater.setState(UpdaterState::Error);
    tarvex::ExternalModuleData data{};
    // The status thread publishes every 250 ms; the limit only guards a hang.
    testsupport::waitUntil(
        [&] {
            // A read of the shared record returns 0 on success. Error is published as state 254,
            // and its text starts with "Error".
            return tarvex::SharedExternalModule::read(data) == 0 && data.state == 254 &&
                   std::string(data.status_str).rfind("Error", 0) == 0;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(50));
    EXPECT_EQ(data.state_source, 1);
    EXPECT_EQ(data.state, 254);
    // The published text stops after 20 characters, cutting the message to "Cannot get up".
    EXPECT_STREQ(data.status_str, "Error: Cannot get up");
}

}  // namespace
