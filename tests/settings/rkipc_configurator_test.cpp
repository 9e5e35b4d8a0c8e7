/*
 * Exercises RkipcConfigurator, which loads an INI file into a JSON document of sections and keys,
 * lets setters change values, and on save() writes the whole document to the path with ".tmp"
 * appended. In these tests the original file always stays as it was. The saved text lists sections
 * and keys in sorted order, one "key = value" per line with a blank line after each section, and
 * comment lines are not carried over. With a second constructor argument of true the file is
 * loaded only by init(); with false, loading and printing happen inside the constructor. The
 * fixture deletes both files after each test, so no case sees another's output.
 */
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "error_text.h"

#include "child_process.h"
#include "log_capture.h"
#include "tarvex/ini_document.h"
#include "tarvex/rkipc_configurator.h"

using nlohmann::json;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

// Both paths are fixed, so every test in this file reuses the same two files under /userdata.
const std::string kPath = "/userdata/rkipc.ini";
const std::string kTmpPath = "/userdata/rkipc.ini.tmp";

class RkipcFile : public ::testing::Test {
protected:
    // unlink() on a file that does not exist just returns an error, which is ignored, so this is
    // harmless after tests that never created one.
    void TearDown() override
    {
        ::unlink(kPath.c_str());
        ::unlink(kTmpPath.c_str());
    }
};

}  // namespace

// The settings store's sequence on every save, for a CSI camera with the
// default settings.
TEST_F(RkipcFile, WritesTheVideoValuesToTheTmpFileAndOnlyReadsTheDaemonsFile)
{
    // The mixed-case "Width" key and the comment line show how the saved copy treats them: neither
    // appears in the .tmp output below, where width = 480 is the only width key.
    const std::string daemon_file =
        "; camera daemon\n"
        "[audio.0]\n"
        "enable = 1\n"
        "[video.source]\n"
        "enable_npu = 1\n"
        "rotation = 90\n"
        "[video.0]\n"
        "Width = 1920\n"
        "gop = 50\n";
    writeFile(kPath, daemon_file);

    // init() prints the loaded document, so stdout is captured and discarded to keep the test
    // output quiet.
    testing::internal::CaptureStdout();
    RkipcConfigurator rkipc(kPath, true);
    ASSERT_EQ(rkipc.init(), 0);
    testing::internal::GetCapturedStdout();
    rkipc.video_source_venc(0, true);
    rkipc.video_source_venc(1, false);
    rkipc.video_settings_output_data_type(0, CameraSettings::H265);
    rkipc.video_settings_output_data_type(1, CameraSettings::H265);
    // A resolution sets width, height, their max_ twins and buffer_size = 480 * 320 / 2 = 76800.
    rkipc.video_settings_resolution(0, CameraSettings::Resolution{480, 320});
    rkipc.video_settings_resolution(1, CameraSettings::Resolution{480, 320});
    // mid_rate is the mean of min and max, (128 + 768) / 2 = 448, and target_rate takes the max,
    // 768.
    rkipc.video_settings_bitrate(0, 128, 768);
    rkipc.video_settings_bitrate(1, 128, 768);
    // The same den and num go to both the src_ and dst_ keys: den 1, num 30.
    rkipc.video_settings_framerate(0, 1, 30);
    rkipc.video_settings_framerate(1, 1, 30);
    // Rotation 0 replaces the file's 90 in the saved copy; enable_npu, which no setter touches, is
    // carried over unchanged.
    rkipc.video_source_rotation(0);
    ASSERT_EQ(rkipc.save(), 0);

    // The daemon's own file must come out byte for byte as written.
    EXPECT_EQ(readFile(kPath), daemon_file);
    const std::string stream =
        "buffer_size = 76800\n"
        "dst_frame_rate_den = 1\n"
        "dst_frame_rate_num = 30\n"
        "height = 320\n"
        "max_height = 320\n"
        "max_rate = 768\n"
        "max_width = 480\n"
        "mid_rate = 448\n"
        "min_rate = 128\n"
        "output_data_type = H.265\n"
        "src_frame_rate_den = 1\n"
        "src_frame_rate_num = 30\n"
        "target_rate = 768\n"
        "width = 480\n";
    // Keys are sorted, so the file's own gop = 50 lands between dst_frame_rate_num and height, and
    // the expected text is spliced at "height" to put it there. [video.1] exists only because of
    // the setters, so it holds exactly the stream keys.
    EXPECT_EQ(readFile(kTmpPath),
              "[audio.0]\nenable = 1\n\n"
              "[video.0]\n" + stream.substr(0, stream.find("height")) + "gop = 50\n" +
                  stream.substr(stream.find("height")) +
              "\n"
              "[video.1]\n" + stream + "\n"
              "[video.source]\nenable_npu = 1\nenable_venc_0 = 1\nenable_venc_1 = 0\nrotation = 0\n\n");
}

TEST_F(RkipcFile, SettersStoreTheirValuesAsText)
{
    // what labels the case in failure output through SCOPED_TRACE, set applies one setter, and
    // expected is the whole parsed .tmp file.
    struct Case {
        const char* what;
        std::function<void(RkipcConfigurator&)> set;
        json expected;
    };
    // In the wrap case 4294967295 + 3 overflows 32 bits to 2, halved to a mid_rate of 1, while max
    // and target stay 3. Negative rotation keeps its sign as text, and index 2 shows that a setter
    // creates a section that was never loaded.
    const Case cases[] = {
        {"bitrate", [](auto& r) { r.video_settings_bitrate(0, 128, 768); },
         {{"video.0", {{"min_rate", "128"}, {"mid_rate", "448"}, {"max_rate", "768"}, {"target_rate", "768"}}}}},
        {"bitrate sum wraps in 32 bits", [](auto& r) { r.video_settings_bitrate(0, 4294967295u, 3); },
         {{"video.0",
           {{"min_rate", "4294967295"}, {"mid_rate", "1"}, {"max_rate", "3"}, {"target_rate", "3"}}}}},
        {"resolution", [](auto& r) { r.video_settings_resolution(1, {480, 320}); },
         {{"video.1",
           {{"width", "480"}, {"max_width", "480"}, {"height", "320"}, {"max_height", "320"},
            {"buffer_size", "76800"}}}}},
        {"framerate", [](auto& r) { r.video_settings_framerate(0, 1, 30); },
         {{"video.0",
           {{"src_frame_rate_den", "1"}, {"dst_frame_rate_den", "1"}, {"src_frame_rate_num", "30"},
            {"dst_frame_rate_num", "30"}}}}},
        {"encoder off", [](auto& r) { r.video_source_venc(1, false); },
         {{"video.source", {{"enable_venc_1", "0"}}}}},
        {"negative rotation", [](auto& r) { r.video_source_rotation(-90); },
         {{"video.source", {{"rotation", "-90"}}}}},
        {"codec", [](auto& r) { r.video_settings_output_data_type(2, CameraSettings::H264); },
         {{"video.2", {{"output_data_type", "H.264"}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh configurator per case, never given init(), so the .tmp file holds only the keys
        // of that one setter.
        RkipcConfigurator rkipc(kPath, true);
        c.set(rkipc);
        ASSERT_EQ(rkipc.save(), 0);
        // Comparing parsed documents rather than text checks every key and its string value while
        // ignoring layout.
        EXPECT_EQ(tarvex::ini::parseDocument(readFile(kTmpPath)), c.expected);
    }
}

TEST_F(RkipcFile, GettersReadBackWhatWasSetAndDefaultWhenMissing)
{
    // Nothing is loaded, so each getter falls back to its default: H.265, rotation 0, encoder off.
    RkipcConfigurator rkipc(kPath, true);
    EXPECT_EQ(rkipc.video_settings_output_data_type(0), CameraSettings::H265);
    EXPECT_EQ(rkipc.video_source_rotation(), 0);
    EXPECT_FALSE(rkipc.video_source_venc(0));

    rkipc.video_settings_output_data_type(0, CameraSettings::H264);
    rkipc.video_source_rotation(-90);
    rkipc.video_source_venc(0, true);
    // Getters read back what the setters stored; stream 1 and encoder 1, never set, still give
    // their defaults.
    EXPECT_EQ(rkipc.video_settings_output_data_type(0), CameraSettings::H264);
    EXPECT_EQ(rkipc.video_settings_output_data_type(1), CameraSettings::H265);
    EXPECT_EQ(rkipc.video_source_rotation(), -90);
    EXPECT_TRUE(rkipc.video_source_venc(0));
    EXPECT_FALSE(rkipc.video_source_venc(1));
}

TEST_F(RkipcFile, InitPrintsTheLoadedDocumentAsIndentedJson)
{
    // The key is written with no spaces around "=", and the loader still reads it.
    writeFile(kPath, "[video.0]\nwidth=480\n");
    testing::internal::CaptureStdout();
    RkipcConfigurator rkipc(kPath, false);
    // Only the constructor runs between capture and read, so the false argument must load and
    // print there; the JSON is indented by 4 spaces and ends with a newline.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "{\n    \"video.0\": {\n        \"width\": \"480\"\n    }\n}\n");
}

TEST_F(RkipcFile, AMissingFileFailsToLoadAndSaveWritesOnlyTheSetKeys)
{
    testing::internal::CaptureStdout();
    RkipcConfigurator rkipc(kPath, true);
    // A missing file makes init() return -1 after printing the message, and the configurator stays
    // usable with an empty document.
    EXPECT_EQ(rkipc.init(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Can't load '" + kPath + "'\n");

    rkipc.video_source_rotation(180);
    ASSERT_EQ(rkipc.save(), 0);
    EXPECT_EQ(readFile(kTmpPath), "[video.source]\nrotation = 180\n\n");
    // access() returning -1 shows that save() did not create the original file.
    EXPECT_EQ(::access(kPath.c_str(), F_OK), -1);
}

// The loaded sections stay in the document; the settings store reports the
// error and writes neither mirrored file.
TEST_F(RkipcFile, TextThatIsNotUtf8FailsTheLoadWithTypeError316)
{
    // The byte 0xE9 followed by a newline is not a valid UTF-8 sequence.
    writeFile(kPath, "[osd]\ntext=caf\xE9\n");
    RkipcConfigurator rkipc(kPath, true);
    testing::internal::CaptureStdout();
    // init() lets the exception through; 316 is the type_error id nlohmann::json uses for invalid
    // UTF-8 met while dumping text.
    EXPECT_EQ(testsupport::errorIdOf<json::type_error>([&] { rkipc.init(); }), 316);
    // Capture is ended after the throw, so it is balanced even though init() fails.
    testing::internal::GetCapturedStdout();
}

TEST_F(RkipcFile, SaveFailsWhenTheTmpFileCannotBeCreated)
{
    // The parent directory does not exist, so the .tmp file cannot be opened.
    RkipcConfigurator rkipc("/userdata/missing-dir/rkipc.ini", true);
    rkipc.video_source_rotation(0);
    // The log capture starts before save() so that its error line is recorded.
    testsupport::LogCapture log;
    EXPECT_EQ(rkipc.save(), -1);
    EXPECT_TRUE(log.contains(tarvex::level::err, "Can't save '/userdata/missing-dir/rkipc.ini.tmp'"));
}

// A reader cutting lines at a fixed length would write the tail of a long
// value to the ".tmp" file as a key of its own.
TEST_F(RkipcFile, AnOverLongLineIsCopiedWhole)
{
    // The embedded " width = 9999" would become a second width key if the line were split after a
    // fixed length.
    const std::string long_value = std::string(300, 'x') + " width = 9999";
    writeFile(kPath, "[video.0]\nosd_text = " + long_value + "\nwidth = 480\n");
    testing::internal::CaptureStdout();
    RkipcConfigurator rkipc(kPath, false);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(rkipc.save(), 0);
    EXPECT_EQ(readFile(kTmpPath), "[video.0]\nosd_text = " + long_value + "\nwidth = 480\n\n");
}

TEST_F(RkipcFile, AnExistingTmpFileIsReplacedWhole)
{
    // 10000 bytes is far longer than the new content, so leftover '#' characters would remain if
    // save() wrote over the old file without truncating it.
    writeFile(kTmpPath, std::string(10000, '#'));
    RkipcConfigurator rkipc(kPath, true);
    rkipc.video_source_rotation(0);
    ASSERT_EQ(rkipc.save(), 0);
    EXPECT_EQ(readFile(kTmpPath), "[video.source]\nrotation = 0\n\n");
}
