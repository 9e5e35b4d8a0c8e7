// The parameter store: loading (and surviving a bad file), the getters'
// defaults, setters and merges, encrypted values, and what save writes to the
// settings file and its two mirrors.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "error_text.h"
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "log_capture.h"
#include "tarvex/base64.h"
#include "tarvex/crypto.h"
#include "tarvex/defaults.h"
#include "tarvex/file_lock.h"
#include "tarvex/globals.h"
#include "tarvex/ini_document.h"
#include "tarvex/parameters.h"

using nlohmann::json;
using testsupport::LogCapture;
using testsupport::readFile;
using testsupport::writeFile;
using tarvex::level;

namespace {

// The stream URL in Parameters::defaultParameters. Tests expect it after resetToDefault, and
// whenever the store falls back to the default document because the file was unusable or locked.
const char* const kResetUrl = "rtsp://192.168.144.25:8554/main.264";
// What the camera getters return when the document has no "camUrl" at all. It differs from
// kResetUrl only in its port, so a test can tell a missing key from a reset or default document.
const char* const kMissingUrl = "rtsp://192.168.144.25:554/main.264";

// Returns the permission bits, including the setuid, setgid and sticky bits kept by 07777. It
// returns 0 when stat fails, so a missing file never compares equal to 0600.
mode_t modeOf(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A value as an earlier save encrypted it: base64 of Crypto under the default
// password, applied to the value's JSON text.
std::string encryptedData(const json& value)
{
    // dump(0) puts each member on its own line with no indentation. The text must have exactly
    // this form to match what Parameters encrypts; EncryptionUsesTheConfiguredValuePassword builds
    // its plaintext the same way.
    const std::string text = value.dump(0);
    const auto enc = Crypto::encrypt(std::vector<unsigned char>(text.begin(), text.end()), tarvex::Defaults::bonk);
    // Room for the base64 text, 4 characters per started group of 3 bytes, plus one. For example,
    // 10 encrypted bytes give 4 * 4 + 1 = 17. The call then sets size to a count that the return
    // treats as including a terminator, hence size - 1.
    unsigned size = 4 * ((static_cast<unsigned>(enc.size()) + 2) / 3) + 1;
    std::vector<char> out(size);
    tarvex::base64_encode(enc.data(), static_cast<unsigned>(enc.size()), out.data(), &size);
    return std::string(out.data(), size - 1);
}

// Inverse of encryptedData: base64-decodes the stored "data" string, decrypts it under
// Defaults::bonk and parses the plaintext as JSON.
json decryptData(const std::string& data)
{
    // Decoded bytes never outnumber the base64 characters, so the input length is enough room.
    std::vector<unsigned char> bytes(data.size());
    unsigned size = static_cast<unsigned>(bytes.size());
    // The tests expect base64_decode to return -1 for data written by the store, as in
    // EncryptionUsesTheConfiguredValuePassword.
    EXPECT_EQ(tarvex::base64_decode(data.data(), static_cast<unsigned>(data.size()), bytes.data(), &size), -1);
    // As in encryptedData, the count includes one trailing byte, which is dropped before
    // decrypting.
    bytes.resize(size - 1);
    const auto plain = Crypto::decrypt(bytes, tarvex::Defaults::bonk);
    return json::parse(std::string(plain.begin(), plain.end()));
}

// Each test gets its own settings folder. The mirror files and the key file live at fixed Defaults
// paths outside that folder, so TearDown removes them one by one to keep one test's writes out of
// the next.
class ParametersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id and test name keep concurrent runs and different tests from sharing a
        // folder.
        m_dir = "/tmp/parameters-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Clears anything left by an earlier run that stopped before TearDown, so no test starts
        // with a stale params.json.
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
        m_path = m_dir + "/params.json";
    }
    void TearDown() override
    {
        std::filesystem::remove_all(m_dir);
        // save writes these mirrors, and the camera one also gets a ".tmp" copy, whenever it runs,
        // even in tests that never call writeMirrors.
        std::filesystem::remove(tarvex::Defaults::hostapd_conf_file);
        std::filesystem::remove(tarvex::Defaults::rkipc_conf_file);
        std::filesystem::remove(tarvex::Defaults::rkipc_conf_file + ".tmp");
        // A key file left by EncryptionUsesTheConfiguredValuePassword would change the key every
        // later encryption uses.
        std::filesystem::remove(tarvex::Defaults::bonk_file);
    }

    // 0600 is the mode that save keeps on the settings file, so tests start from what save itself
    // would leave.
    void writeSettings(const std::string& text) { writeFile(m_path, text, 0600); }

    // Seeds both mirrors with known content. The access point file has a comment, an interface
    // line and a channel line that save must keep while it rewrites only the network name and
    // passphrase.
    static void writeMirrors()
    {
        writeFile(tarvex::Defaults::hostapd_conf_file,
                  "# access point\ninterface=wlan0\nssid=old-net\nwpa_passphrase=old-pass\nchannel=6\n");
        writeFile(tarvex::Defaults::rkipc_conf_file, "[video.source]\nrotation = 0\n[video.0]\nwidth = 1\n");
    }

    std::string m_dir;
    std::string m_path;
};

// With false, the constructor loads the file itself.
TEST_F(ParametersTest, LoadsTheFileAndReloadsItWhole)
{
    writeSettings(R"({"mavBaud": 57600, "loggerSettings": {"logLevel": 1}})");
    Parameters params(m_path, false);
    EXPECT_EQ(params.mavBaud(), 57600);
    EXPECT_EQ(params.loggerSettings().logLevel, 1);

    writeSettings(R"({"crsfBaud": 9600})");
    // init returns 0 and replaces the whole document. mavBaud, absent from the new file, reads as
    // its default 115200 rather than the 57600 loaded before.
    EXPECT_EQ(params.init(), 0);
    EXPECT_EQ(params.crsfBaud(), 9600);
    EXPECT_EQ(params.mavBaud(), 115200);  // a reload, not a merge
}

TEST_F(ParametersTest, UnusableFileStartsFromTheDefaultDocumentAndSaysSo)
{
    struct Case {
        const char* name;
        const char* content;  // nullptr: no file
        // Text the error line must contain. Some cases give only the prefix, since the byte offset
        // of the fault differs from file to file.
        const char* error;
    };
    const Case cases[] = {
        {"missing", nullptr, "parse param error at byte: 1"},
        {"empty", "", "parse param error at byte: 1"},
        {"cut short", "{\"mavBaud\": 9600", "parse param error at byte: "},
        {"second value", "{\"a\": 1} {\"b\": 2}", "parse param error at byte: "},
        {"comment", "// note\n{}", "parse param error at byte: 1"},
        {"array", "[1, 2]", "holds a JSON array, not an object"},
        {"number", "5", "holds a JSON number, not an object"},
        {"null", "null", "holds a JSON null, not an object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the previous case's file so that the "missing" case really has none.
        std::filesystem::remove(m_path);
        if (c.content)
            writeSettings(c.content);
        LogCapture log;
        // With true, the constructor leaves the document unloaded, as
        // StoreWithoutDocumentReadsAsAnEmptyObject shows, so init() here does the load whose
        // result is checked.
        Parameters params(m_path, true);
        EXPECT_EQ(params.init(), -1);
        EXPECT_EQ(params.asJson(), Parameters::defaultParameters);
        EXPECT_TRUE(log.contains(level::err, c.error));
        EXPECT_TRUE(log.contains(level::warn, "starting from the default parameters"));
        // Every getter a program calls at start works.
        EXPECT_EQ(params.loggerSettings(), LoggerSettings{});
        EXPECT_EQ(params.externalModuleSettings(), ExternalModuleSettings{});
        EXPECT_EQ(params.cameraSettings().streamUrl, kResetUrl);
        EXPECT_EQ(params.crsfBaud(), 420000);
    }
    // The missing file was created for the owner only.
    std::filesystem::remove(m_path);
    // Loading with false on a path with no file creates the file, and the check shows it gets mode
    // 0600.
    Parameters created(m_path, false);
    EXPECT_EQ(modeOf(m_path), 0600u);
}

// A failed reload differs from a failed first load: the document already in memory stays, and no
// fallback to the defaults is logged.
TEST_F(ParametersTest, FailedReloadKeepsTheLoadedDocument)
{
    writeSettings(R"({"mavBaud": 57600})");
    Parameters params(m_path, false);
    writeSettings("{broken");
    LogCapture log;
    EXPECT_EQ(params.init(), -1);
    EXPECT_EQ(params.asJson(), json::parse(R"({"mavBaud": 57600})"));
    // contains without a level searches lines at every level.
    EXPECT_FALSE(log.contains("default parameters"));
}

// The document stays null because nothing was loaded. Every getter must still return its default
// rather than throw.
TEST_F(ParametersTest, StoreWithoutDocumentReadsAsAnEmptyObject)
{
    const Parameters params(m_path, true);
    ASSERT_TRUE(params.asJson().is_null());
    EXPECT_EQ(params.loggerSettings(), LoggerSettings{});
    EXPECT_EQ(params.wifiSettings(), WifiSettings{});
    EXPECT_EQ(params.localSettings(), LocalSettings{});
    EXPECT_EQ(params.starlinkSettings(), StarlinkSettings{});
    EXPECT_EQ(params.externalModuleSettings(), ExternalModuleSettings{});
    EXPECT_EQ(params.serverSettings(), ServerSettings{});
    CameraSettings camera;
    camera.streamUrl = kMissingUrl;
    EXPECT_EQ(params.cameraSettings(), camera);
    EXPECT_EQ(params.camUrl(), kMissingUrl);
    EXPECT_EQ(params.crsfSerialPath(), "");  // the V3s board has no CRSF port
    EXPECT_EQ(params.crsfMode(), CrsfSettings::TX);
    EXPECT_EQ(params.crsfBaud(), 420000);
    // The serial path defaults come from the board configuration in Globals, as
    // CrsfSerialPathDefaultsToTheBoardsCrsfDevice shows, so these values hold only for the
    // configuration in place during the test.
    EXPECT_EQ(params.mavSerialPath(), "/dev/ttyS2");
    EXPECT_EQ(params.mavBaud(), 115200);
    // A key missing from the document reads as JSON null, not as the default object.
    EXPECT_TRUE(params.get_json_value("serverSettings").is_null());
}

// The getters fall back to defaults and log one error. The setters throw, because they index the
// array with a string, and save refuses with -1 and leaves the file as it was.
TEST_F(ParametersTest, DocumentThatIsNoObjectReadsAsDefaultsAndIsNeverSaved)
{
    writeSettings(R"({"mavBaud": 57600})");
    Parameters params(m_path, false);
    params.merge("[1]");  // a patch that is no object replaces the document
    {
        LogCapture log;
        EXPECT_EQ(params.loggerSettings(), LoggerSettings{});
        EXPECT_EQ(params.mavBaud(), 115200);
        EXPECT_EQ(params.camUrl(), "rtsp://192.168.144.25:554/main.264");
        EXPECT_TRUE(log.contains(level::err, "Settings are a JSON array, not an object: using the defaults"));
    }
    // errorTextOf runs the lambda and returns the caught exception's what() text. setMavBaud
    // reaches operator[] on the array and so throws.
    EXPECT_EQ(testsupport::errorTextOf<json::exception>([&] { params.setMavBaud(1); }),
              "[json.exception.type_error.305] cannot use operator[] with a string argument with array");
    EXPECT_TRUE(params.get_json_value("mavBaud").is_null());
    EXPECT_EQ(params.serverSettings(), ServerSettings{});

    LogCapture log;
    EXPECT_EQ(params.save(), -1);
    EXPECT_TRUE(log.contains(level::err, "not an object"));
    // The file keeps the text the test wrote, byte for byte, because the refused save wrote
    // nothing.
    EXPECT_EQ(readFile(m_path), R"({"mavBaud": 57600})");
}

// Each case loads one document, reads one value and counts the error lines logged by that read
// alone.
TEST_F(ParametersTest, SingleValuesConvertLikeTheJsonLibraryAndWrongTypesReadAsTheirDefault)
{
    struct Case {
        const char* document;
        std::function<std::string(const Parameters&)> read;
        const char* expected;
        const char* error_line;  // the one error line logged, or nullptr
    };
    auto baud = [](const Parameters& p) { return std::to_string(p.crsfBaud()); };
    auto mav = [](const Parameters& p) { return std::to_string(p.mavBaud()); };
    auto mode = [](const Parameters& p) { return CrsfSettings::crsfModeToStr(p.crsfMode()); };
    auto crsf_path = [](const Parameters& p) { return p.crsfSerialPath(); };
    auto mav_path = [](const Parameters& p) { return p.mavSerialPath(); };
    auto log_level = [](const Parameters& p) { return std::to_string(p.loggerSettings().logLevel); };
    auto rc_channel = [](const Parameters& p) { return std::to_string(p.externalModuleSettings().rc_channel_override); };
    // Numbers convert as the JSON library does: 9600.9 truncates to 9600, -9600.9 to -9600, and
    // true gives 1. A value beyond 32 bits or of another type, even a numeric string, reads as the
    // default and logs one line. "fc" matches FC regardless of case, but "FC " with a trailing
    // space falls back to TX without any error line. For nested settings the error names only the
    // inner key.
    const Case cases[] = {
        {R"({"crsfBaud": 115200})", baud, "115200", nullptr},
        {R"({"crsfBaud": 9600.9})", baud, "9600", nullptr},
        {R"({"crsfBaud": -9600.9})", baud, "-9600", nullptr},
        {R"({"crsfBaud": true})", baud, "1", nullptr},
        {R"({"crsfBaud": "115200"})", baud, "420000", "Setting 'crsfBaud' is a string, not a number: using its default"},
        {R"({"mavBaud": null})", mav, "115200", "Setting 'mavBaud' is null, not a number: using its default"},
        {R"({"mavBaud": 1e12})", mav, "115200", "Setting 'mavBaud' is a number beyond 32 bits: using its default"},
        {R"({"crsfMode": "fc"})", mode, "FC", nullptr},
        {R"({"crsfMode": "FC "})", mode, "TX", nullptr},
        {R"({"crsfMode": 1})", mode, "TX", "Setting 'crsfMode' is a number, not a string: using its default"},
        {R"({"crsfSerialPath": "/dev/ttyS4"})", crsf_path, "/dev/ttyS4", nullptr},
        {R"({"crsfSerialPath": 4})", crsf_path, "", "Setting 'crsfSerialPath' is a number, not a string: using its default"},
        {R"({"mavSerialPath": "/dev/ttyUSB0"})", mav_path, "/dev/ttyUSB0", nullptr},
        {R"({"mavSerialPath": ["/dev/ttyUSB0"]})", mav_path, "/dev/ttyS2", "Setting 'mavSerialPath' is an array, not a string: using its default"},
        {R"({"loggerSettings": {"logLevel": "info", "maxFiles": 3}})", log_level, "6", "Setting 'logLevel' is a string, not a number: using its default"},
        {R"({"loggerSettings": "verbose"})", log_level, "6", "Setting 'loggerSettings' is a string, not an object: using its default"},
        {R"({"externalModuleSettings": {"rc_channel_override": "3"}})", rc_channel, "0", "Setting 'rc_channel_override' is a string, not a number: using its default"},
    };
    for (const Case& c : cases) {
        writeSettings(c.document);
        // Constructed before the capture starts, so lines logged while loading are not counted
        // among the errors.
        const Parameters params(m_path, false);
        LogCapture log;
        EXPECT_EQ(c.read(params), c.expected) << c.document;
        std::vector<std::string> errors;
        for (const auto& line : log.lines())
            if (line.lvl == level::err)
                errors.push_back(line.text);
        // Exactly the one expected line and no other error may appear.
        if (c.error_line)
            EXPECT_EQ(errors, std::vector<std::string>{c.error_line}) << c.document;
        else
            EXPECT_TRUE(errors.empty()) << c.document;
        // The file keeps what it holds: the value is only read as its default.
        EXPECT_EQ(readFile(m_path), c.document);
    }
}

// The serial path defaults are read from Globals::m_board_config on each call, not when the store
// is built. A change made after construction therefore shows up at once.
TEST_F(ParametersTest, CrsfSerialPathDefaultsToTheBoardsCrsfDevice)
{
    const Parameters params(m_path, true);
    const tarvex::BoardConfig saved = tarvex::Globals::m_board_config;
    tarvex::Globals::m_board_config.crsf_uart = "/dev/ttyS5";
    tarvex::Globals::m_board_config.mav_uart = "/dev/ttyS1";
    EXPECT_EQ(params.crsfSerialPath(), "/dev/ttyS5");
    EXPECT_EQ(params.mavSerialPath(), "/dev/ttyS1");
    // Restores the shared board configuration so that later tests see the paths they expect, and
    // checks the CRSF default goes back to empty.
    tarvex::Globals::m_board_config = saved;
    EXPECT_EQ(params.crsfSerialPath(), "");
}

// save writes keys sorted, indented by four spaces and with no trailing newline. Non-ASCII text
// stays raw UTF-8, and setCrsfMode stores the mode as the text "FC".
TEST_F(ParametersTest, SaveWritesSortedIndentedJsonThatReadsBack)
{
    writeMirrors();
    // Nothing is loaded, so the setters build a document holding only the four keys they set,
    // which is exactly what the file must contain.
    Parameters params(m_path, true);
    params.setMavBaud(57600);
    params.setCamUrl("rtsp://cam/ü");
    params.setCrsfBaud(115200);
    params.setCrsfMode(CrsfSettings::FC);
    EXPECT_EQ(params.save(), 0);
    EXPECT_EQ(readFile(m_path), "{\n"
                                "    \"camUrl\": \"rtsp://cam/ü\",\n"
                                "    \"crsfBaud\": 115200,\n"
                                "    \"crsfMode\": \"FC\",\n"
                                "    \"mavBaud\": 57600\n"
                                "}");
    Parameters reread(m_path, false);
    EXPECT_EQ(reread.asJson(), params.asJson());
    EXPECT_EQ(reread.crsfBaud(), 115200);
    EXPECT_EQ(reread.crsfMode(), CrsfSettings::FC);
}

// One store creates the file and another rewrites an existing 0644 file. Both must end at 0600.
TEST_F(ParametersTest, SaveKeepsTheSettingsFileForItsOwnerOnly)
{
    writeMirrors();
    Parameters fresh(m_path, true);
    fresh.setMavBaud(57600);
    fresh.save();
    EXPECT_EQ(modeOf(m_path), 0600u);

    writeFile(m_path, R"({"mavBaud": 9600})", 0644);  // from before the mode was enforced
    Parameters old(m_path, false);
    old.setMavBaud(19200);
    old.save();
    EXPECT_EQ(modeOf(m_path), 0600u);
    // The save that fixed the mode also wrote the new value.
    EXPECT_EQ(json::parse(readFile(m_path))["mavBaud"], 19200);
}

TEST_F(ParametersTest, TextThatIsNotUtf8IsRefusedBeforeTheFileIsTouched)
{
    writeSettings(R"({"mavBaud": 9600})");
    Parameters params(m_path, false);
    // 0xff is never valid UTF-8, so serializing the document must fail.
    params.setCamUrl("rtsp://\xff");
    // The JSON library throws type_error 316 when it dumps invalid UTF-8. Only the fixed prefix is
    // compared, since the message goes on with details of the bad byte.
    EXPECT_EQ(testsupport::errorTextOf<json::exception>([&] { params.save(); }).substr(0, 34), "[json.exception.type_error.316] in");
    EXPECT_EQ(readFile(m_path), R"({"mavBaud": 9600})");
}

// An encrypted merge decrypts or reads the current value, patches it, and stores the whole result
// encrypted. The stored object then holds only "encrypted" and "data", while get_json_value and
// the typed getter see the plaintext.
TEST_F(ParametersTest, EncryptedMergeStoresExactlyDataAndEncrypted)
{
    writeMirrors();
    writeSettings(R"({"serverSettings": {"token": "plain-old-token", "login": "dev0", "wsUrl": "wss://a"}})");
    Parameters params(m_path, false);
    params.merge("serverSettings", json::parse(R"({"login": "dev1", "token": "new-token"})"), true);

    // asJson returns the stored form, so this is what save writes to the file.
    const json stored = params.asJson()["serverSettings"];
    ASSERT_TRUE(stored.is_object());
    EXPECT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored["encrypted"], true);
    const json expected = json::parse(R"({"login": "dev1", "token": "new-token", "wsUrl": "wss://a"})");
    // wsUrl from the old plain value survives, showing that the patch is applied to the old value
    // rather than replacing it.
    EXPECT_EQ(decryptData(stored["data"].get<std::string>()), expected);
    EXPECT_EQ(params.get_json_value("serverSettings"), expected);
    EXPECT_EQ(params.serverSettings().token, "new-token");

    params.save();
    const std::string file = readFile(m_path);
    // Neither the token nor the login appears in the saved file, not even as part of a key name.
    EXPECT_EQ(file.find("token"), std::string::npos);
    EXPECT_EQ(file.find("dev1"), std::string::npos);

    // Merging into a missing key, then into the encrypted value.
    params.merge("fresh", json::parse(R"({"a": 1})"), true);
    // The second merge must decrypt the first merge's result before patching it. Otherwise "a"
    // would be lost.
    params.merge("fresh", json::parse(R"({"b": 2})"), true);
    EXPECT_EQ(params.get_json_value("fresh"), json::parse(R"({"a": 1, "b": 2})"));
    EXPECT_EQ(params.asJson()["fresh"].size(), 2u);
}

// A stored value that does not read is merged as its default: the server's
// settings must still be stored over a file holding a wrong type there.
TEST_F(ParametersTest, MergesIntoAValueThatDoesNotReadAsIntoItsDefault)
{
    // A string, an array and an object whose flag is not a boolean each fail to read as server
    // settings. The merge must start from an empty value, so the result is exactly the patch.
    for (const json& stored : {json("TX"), json::array({1, 2}), json::parse(R"({"encrypted": "yes"})")}) {
        SCOPED_TRACE(stored.dump());
        Parameters params(m_path, true);
        // A whole-document merge stores the bad value unencrypted, as a file could hold it.
        params.merge(json{{"serverSettings", stored}}.dump());
        params.merge("serverSettings", json::parse(R"({"token": "t"})"), true);
        EXPECT_EQ(params.get_json_value("serverSettings"), json::parse(R"({"token": "t"})"));
        EXPECT_EQ(params.serverSettings().token, "t");
    }
}

TEST_F(ParametersTest, EncryptionUsesTheConfiguredValuePassword)
{
    // Without root, the test cannot create a root-owned key file, so the store would not use it.
    if (::geteuid() != 0)
        GTEST_SKIP() << "the key file is trusted only when root owns it";
    const std::string key_file = tarvex::Defaults::bonk_file;
    writeFile(key_file, "Other-Pass-0123456789\n", 0600);
    Parameters params(m_path, true);
    params.merge("serverSettings", json::parse(R"({"token": "t"})"), true);
    const std::string data = params.asJson()["serverSettings"]["data"].get<std::string>();
    EXPECT_EQ(params.serverSettings().token, "t");

    std::vector<unsigned char> bytes(data.size());
    unsigned size = static_cast<unsigned>(bytes.size());
    // Same decoding as decryptData, but ASSERT stops the test if decoding fails, before
    // bytes.resize(size - 1) runs.
    ASSERT_EQ(tarvex::base64_decode(data.data(), static_cast<unsigned>(data.size()), bytes.data(), &size), -1);
    bytes.resize(size - 1);
    const std::string text = json::parse(R"({"token": "t"})").dump(0);
    const std::vector<unsigned char> plain(text.begin(), text.end());
    EXPECT_EQ(Crypto::decrypt(bytes, "Other-Pass-0123456789"), plain);
    // Checks that the configured key replaced the default one and was not merely tried as well.
    EXPECT_NE(Crypto::decrypt(bytes, tarvex::Defaults::bonk), plain);
}

TEST_F(ParametersTest, EncryptedValuesFromEarlierSavesRead)
{
    const json server = json::parse(R"({"wsUrl": "wss://srv", "camUrl": "rtsp://assigned", "token": "t0k",
                                        "login": "dev7", "stunServers": ["stun:a"]})");
    json document;
    // Built with the default key, which is in force because TearDown removed any key file. The
    // stale "wsUrl" beside the encrypted pair must not leak into what is read.
    document["serverSettings"] = {{"encrypted", true}, {"data", encryptedData(server)}, {"wsUrl", "stale"}};
    document["camUrl"] = "rtsp://own";
    writeSettings(document.dump());

    const Parameters params(m_path, false);
    EXPECT_EQ(params.get_json_value("serverSettings"), server);  // extra members ignored
    EXPECT_EQ(params.serverSettings().login, "dev7");
    EXPECT_EQ(params.serverSettings().stunServers, std::vector<std::string>{"stun:a"});
    // The camera URL from the decrypted server settings takes priority over the document's own
    // "camUrl".
    EXPECT_EQ(params.camUrl(), "rtsp://assigned");  // the server's URL wins
}

TEST_F(ParametersTest, EncryptedFormEdgeCases)
{
    struct Case {
        const char* name;
        json value;
        const char* expected;  // start of get_json_value's dump, or of the error's what()
    };
    // A stored form whose "data" is empty, not base64 or not a string, or whose flag is false,
    // comes back unchanged. A non-boolean flag, data that decodes but does not decrypt to JSON,
    // and a plain string each throw. An empty array or object reads as null.
    const Case cases[] = {
        {"empty data", json::parse(R"({"encrypted": true, "data": ""})"), R"({"data":"","encrypted":true})"},
        {"undecodable data", json::parse(R"({"encrypted": true, "data": "!!!!"})"),
         R"({"data":"!!!!","encrypted":true})"},
        {"not encrypted", json::parse(R"({"encrypted": false, "login": "x"})"), R"({"encrypted":false,"login":"x"})"},
        {"flag not a boolean", json::parse(R"({"encrypted": "yes"})"),
         "[json.exception.type_error.302] type must be boolean, but is string"},
        {"data not a text", json::parse(R"({"encrypted": true, "data": 5})"), R"({"data":5,"encrypted":true})"},
        {"wrong key", json::parse(R"({"encrypted": true, "data": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})"),
         "[json.exception.parse_error.101] parse error at line 1, column 1"},
        {"text", json("TX"), "[json.exception.type_error.306] cannot use value() with string"},
        {"empty array", json::array(), "null"},
        {"empty object", json::object(), "null"},
    };
    for (const Case& c : cases) {
        Parameters params(m_path, true);
        // The whole-document merge stores each value as given, without encrypting it.
        params.merge(json{{"serverSettings", c.value}}.dump());
        std::string got;
        // Some cases throw, so what() is compared by its prefix like a dump.
        try {
            got = params.get_json_value("serverSettings").dump();
        } catch (const json::exception& e) {
            got = e.what();
        }
        EXPECT_TRUE(got.starts_with(c.expected)) << c.name << ": " << got;
    }
}

TEST_F(ParametersTest, MergesPatchTheDocument)
{
    Parameters params(m_path, true);
    // With false the value is stored plainly, under the same patch rules as the encrypted form.
    params.merge("serverSettings", json::parse(R"({"login": "a"})"), false);
    EXPECT_EQ(params.asJson()["serverSettings"], json::parse(R"({"login": "a"})"));
    // A null member in a merge patch deletes that member. Only an empty object remains, which
    // get_json_value reads as null.
    params.merge("serverSettings", json::parse(R"({"login": null})"), false);
    EXPECT_EQ(params.asJson()["serverSettings"], json::object());
    EXPECT_TRUE(params.get_json_value("serverSettings").is_null());

    // Nested objects are patched, not replaced: ssid stays "x" after the second merge sets ap. The
    // passphrase, never given, reads as its default.
    params.merge(R"({"mavBaud": 9600, "wifiSettings": {"ssid": "x"}})");
    params.merge(R"({"wifiSettings": {"ap": false}})");
    EXPECT_EQ(params.wifiSettings(), (WifiSettings{"x", "mornelbay", false}));

    const json before = params.asJson();
    // The patch is parsed before anything changes, so a parse error leaves the document exactly as
    // before.
    EXPECT_THROW(params.merge("{bad"), json::parse_error);
    EXPECT_EQ(params.asJson(), before);

    // A patch that is not an object replaces the whole document, here with null.
    params.merge("null");
    EXPECT_TRUE(params.asJson().is_null());
}

TEST_F(ParametersTest, SettersReplaceTheirKeyInMemoryOnly)
{
    writeSettings(R"({"camUrl": "rtsp://kept"})");
    Parameters params(m_path, false);
    // Each setter replaces only its own key in memory. The file keeps its text until save runs.
    params.setLoggerSettings(LoggerSettings{1, 64, 2});
    params.setWifiSettings(WifiSettings{"n", "p4ssword", true});
    params.setStarlinkSettings(json::parse(R"({"inhibitGps": true})"));
    params.setExternalModuleSettings(ExternalModuleSettings{1, 30, 5, 1600});
    EXPECT_EQ(params.loggerSettings(), (LoggerSettings{1, 64, 2}));
    EXPECT_EQ(params.wifiSettings(), (WifiSettings{"n", "p4ssword", true}));
    EXPECT_TRUE(params.starlinkSettings().inhibitGps);
    EXPECT_EQ(params.externalModuleSettings(), (ExternalModuleSettings{1, 30, 5, 1600}));
    EXPECT_EQ(readFile(m_path), R"({"camUrl": "rtsp://kept"})");

    // Camera settings: "streamUrl" goes to "camUrl" when given.
    params.setCameraSettings(json::parse(R"({"cameraType": "IP"})"));
    EXPECT_EQ(params.cameraSettings().cameraType, CameraSettings::IP);
    EXPECT_EQ(params.camUrl(), "rtsp://kept");
    CameraSettings camera;
    camera.codecType = CameraSettings::H264;
    camera.streamUrl = "rtsp://record";
    // Given as a struct, streamUrl is always present and is copied to "camUrl".
    params.setCameraSettings(camera);
    EXPECT_EQ(params.cameraSettings(), camera);
    EXPECT_EQ(params.camUrl(), "rtsp://record");
    // A non-string streamUrl is still stored in "camUrl" as it stands, and the getter then reads
    // it as the URL used when "camUrl" is missing.
    params.setCameraSettings(json::parse(R"({"streamUrl": 5})"));
    EXPECT_EQ(params.asJson()["camUrl"], 5);
    EXPECT_EQ(params.cameraSettings().streamUrl, "rtsp://192.168.144.25:554/main.264");

    // The baud is stored as an unsigned JSON number, which is what this check requires.
    params.setCrsfBaud(420000);
    EXPECT_TRUE(params.asJson()["crsfBaud"].is_number_unsigned());
}

TEST_F(ParametersTest, ResetRestoresTheDefaultsAndKeepsTheRest)
{
    writeMirrors();
    writeSettings(R"({"mavBaud": 9600, "camUrl": "rtsp://mine", "OSK_DOMAIN": 3})");
    Parameters params(m_path, false);
    LogCapture log;
    // resetToDefault saves at once: the file is read back with no save call. mavBaud survives,
    // "camUrl" becomes kResetUrl, and both OSK keys become 0 even though "OSK_CAM_TYPE" was absent
    // before.
    params.resetToDefault();
    const json saved = json::parse(readFile(m_path));
    EXPECT_EQ(saved, json::parse(std::string(R"({"mavBaud": 9600, "camUrl": ")") + kResetUrl +
                                 R"(", "OSK_DOMAIN": 0, "OSK_CAM_TYPE": 0})"));
    EXPECT_EQ(params.cameraSettings().streamUrl, kResetUrl);
    EXPECT_TRUE(log.contains(level::info, "Reset params and write to " + m_path));
}

TEST_F(ParametersTest, NeverOverwritesAFileItCouldNotRead)
{
    writeSettings(R"({"mavBaud": 9600, "wifiSettings": {"ssid": "keep-me"}})");
    LogCapture log;
    std::optional<Parameters> params;
    {
        // The lock is released at the closing brace, so the later init() can take it.
        FileLock held(m_path, 0, 0);  // another process is writing for long
        params.emplace(m_path, false);
    }
    EXPECT_TRUE(log.contains(level::err, "Init Params error: Failed to acquire lock"));
    EXPECT_TRUE(log.contains(level::warn, "starting from the default parameters"));
    // Runs on the default parameters meanwhile, as without a file.
    EXPECT_EQ(params->mavBaud(), 115200);
    EXPECT_EQ(params->cameraSettings().streamUrl, kResetUrl);

    params->merge("serverSettings", json::parse(R"({"token": "t"})"), true);
    // resetToDefault would normally save, so this also checks that a store that never read its
    // file does not write it through a reset.
    params->resetToDefault();
    EXPECT_EQ(params->save(), -1);
    EXPECT_TRUE(log.contains(level::err, "was never read, not overwriting it"));
    EXPECT_EQ(readFile(m_path), R"({"mavBaud": 9600, "wifiSettings": {"ssid": "keep-me"}})");

    EXPECT_EQ(params->init(), 0);  // readable again: saving works again
    EXPECT_EQ(params->mavBaud(), 9600);
    params->setMavBaud(19200);
    // The save after a good reload keeps keys the setters never touched, such as
    // wifiSettings.ssid, from the file read by init.
    params->save();
    EXPECT_EQ(json::parse(readFile(m_path))["wifiSettings"]["ssid"], "keep-me");
}

// The access point file keeps its other lines, and only its name and passphrase change. The camera
// INI itself stays untouched, while save writes its values to a ".tmp" file beside it.
TEST_F(ParametersTest, SaveMirrorsWifiAndVideoValues)
{
    writeMirrors();
    const std::string rkipc_before = readFile(tarvex::Defaults::rkipc_conf_file);
    Parameters params(m_path, true);
    params.setWifiSettings(WifiSettings{"field-net", "n3w-pass", true});
    CameraSettings camera;
    camera.cameraType = CameraSettings::CSI;
    camera.codecType = CameraSettings::H264;
    camera.min_bitrate = 200;
    camera.max_bitrate = 1000;
    camera.csiRotation = 90;
    camera.csiFrameFormat = {"NV12", "1280x720", 25};
    camera.usbFrameFormat = {"MJPG", "640x480", 60};  // plays no part
    params.setCameraSettings(camera);
    EXPECT_EQ(params.save(), 0);

    // Only the ssid and wpa_passphrase lines change; the comment, interface and channel lines keep
    // their text and order.
    EXPECT_EQ(readFile(tarvex::Defaults::hostapd_conf_file),
              "# access point\ninterface=wlan0\nssid=field-net\nwpa_passphrase=n3w-pass\nchannel=6\n");

    EXPECT_EQ(readFile(tarvex::Defaults::rkipc_conf_file), rkipc_before);
    const json ini = tarvex::ini::parseDocument(readFile(tarvex::Defaults::rkipc_conf_file + ".tmp"));
    EXPECT_EQ(ini["video.source"]["rotation"], "90");
    // A CSI camera enables encoder 0. Encoder 1 stays off, and the later USB case turns encoder 0
    // off.
    EXPECT_EQ(ini["video.source"]["enable_venc_0"], "1");
    EXPECT_EQ(ini["video.source"]["enable_venc_1"], "0");
    // Both stream sections get the same values: size and rate from csiFrameFormat, bitrates from
    // min_bitrate and max_bitrate, with target_rate equal to max_rate.
    for (const char* stream : {"video.0", "video.1"}) {
        SCOPED_TRACE(stream);
        const json& s = ini[stream];
        EXPECT_EQ(s["output_data_type"], "H.264");
        EXPECT_EQ(s["width"], "1280");
        EXPECT_EQ(s["max_height"], "720");
        EXPECT_EQ(s["buffer_size"], "460800");
        EXPECT_EQ(s["min_rate"], "200");
        EXPECT_EQ(s["mid_rate"], "600");
        EXPECT_EQ(s["max_rate"], "1000");
        EXPECT_EQ(s["target_rate"], "1000");
        EXPECT_EQ(s["src_frame_rate_den"], "1");
        EXPECT_EQ(s["dst_frame_rate_num"], "25");
    }

    // Another camera type switches stream 0's encoder off.
    camera.cameraType = CameraSettings::USB;
    params.setCameraSettings(camera);
    EXPECT_EQ(params.save(), 0);
    EXPECT_EQ(tarvex::ini::parseDocument(readFile(tarvex::Defaults::rkipc_conf_file + ".tmp"))["video.source"]
                                        ["enable_venc_0"],
              "0");
}

TEST_F(ParametersTest, MirrorsThatCannotBeUpdatedAreReportedAndLeftAlone)
{
    const std::string hostapd = tarvex::Defaults::hostapd_conf_file;
    const std::string rkipc = tarvex::Defaults::rkipc_conf_file;
    struct Case {
        const char* name;
        std::function<void()> prepare;
        const char* wifi_ssid;
        const char* error;
        bool hostapd_changed;
        bool rkipc_tmp_written;
    };
    // One case for each mirror failure. A failed camera INI read still lets the access point file
    // be updated. A failed access point read still writes the ".tmp" file. A camera INI that is
    // not UTF-8 stops both mirrors. An SSID holding a line feed leaves the access point file alone
    // but still writes ".tmp".
    const Case cases[] = {
        {"camera INI unreadable", [&] { std::filesystem::remove(rkipc); std::filesystem::create_directory(rkipc); },
         "net-a", "Init subconfigs error: cannot load /userdata/rkipc.ini", true, false},
        {"hostapd file unreadable",
         [&] { std::filesystem::remove(hostapd); std::filesystem::create_directory(hostapd); }, "net-a",
         "Init subconfigs error: cannot load /etc/hostapd/hostapd.conf", false, true},
        {"camera INI not UTF-8", [&] { writeFile(rkipc, "[video.0]\nwidth = \xff\xfe\n"); }, "net-a",
         "Init subconfigs error: [json.exception.type_error.316]", false, false},
        {"SSID with a line feed", [] {}, "net-a\nwpa_passphrase=evil", "Save subconfigs error: ", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeMirrors();
        std::filesystem::remove(rkipc + ".tmp");
        c.prepare();
        // Read after prepare, so the comparison sees only what save changed.
        const std::string hostapd_before = readFile(hostapd);

        Parameters params(m_path, true);
        params.setWifiSettings(WifiSettings{c.wifi_ssid, "pass-word", true});
        LogCapture log;
        EXPECT_EQ(params.save(), -1);
        // On failure, prints every captured line so the actual error text is visible.
        EXPECT_TRUE(log.contains(level::err, c.error)) << ::testing::PrintToString(log.texts());
        // A mirror failure makes save return -1, but the settings file is still written first.
        EXPECT_EQ(json::parse(readFile(m_path))["wifiSettings"]["ssid"], c.wifi_ssid);  // settings saved
        EXPECT_EQ(readFile(hostapd) != hostapd_before, c.hostapd_changed);
        EXPECT_EQ(std::filesystem::exists(rkipc + ".tmp"), c.rkipc_tmp_written);
        // remove_all, because prepare may have turned a mirror path into a folder that
        // writeMirrors could not overwrite.
        std::filesystem::remove_all(hostapd);
        std::filesystem::remove_all(rkipc);
    }
}

// An access point without its file yet gets one with the network name and
// passphrase, for its owner only; a camera daemon without its INI file still
// gets the ".tmp" file with the video values.
TEST_F(ParametersTest, MissingMirrorFilesAreWrittenFromTheSettings)
{
    const std::string hostapd = tarvex::Defaults::hostapd_conf_file;
    const std::string rkipc = tarvex::Defaults::rkipc_conf_file;
    Parameters params(m_path, true);
    params.setWifiSettings(WifiSettings{"net-b", "pass-word", true});
    CameraSettings camera;
    camera.csiRotation = 180;
    params.setCameraSettings(camera);
    EXPECT_EQ(params.save(), 0);

    // A new access point file holds only the two lines save writes, with no other content.
    EXPECT_EQ(readFile(hostapd), "ssid=net-b\nwpa_passphrase=pass-word\n");
    EXPECT_EQ(modeOf(hostapd), 0600u);
    // Only the ".tmp" file is created; the camera INI itself stays absent.
    EXPECT_FALSE(std::filesystem::exists(rkipc));
    const json ini = tarvex::ini::parseDocument(readFile(rkipc + ".tmp"));
    EXPECT_EQ(ini["video.source"]["rotation"], "180");
    EXPECT_EQ(ini["video.source"]["enable_venc_1"], "0");
    // Both stream sections are filled even though there was no INI to copy them from.
    EXPECT_TRUE(ini["video.0"].contains("width"));
    EXPECT_TRUE(ini["video.1"].contains("output_data_type"));
}

// Boards whose root is read-only link these files into a writable partition:
// they are read through the link, and replaced in the folder of the file
// linked to, so the links stay links.
TEST_F(ParametersTest, LinkedSettingsAndHostapdFilesAreReadAndSavedThroughTheirLinks)
{
    const std::string rw = m_dir + "/rw";
    std::filesystem::create_directories(rw);
    writeFile(rw + "/params.json", R"({"mavBaud": 57600})", 0600);
    writeFile(rw + "/hostapd.conf", "interface=wlan0\nssid=old-net\n", 0600);
    // Both files are reached through symbolic links into rw, as on a board with a read-only root.
    std::filesystem::create_symlink(rw + "/params.json", m_path);
    std::filesystem::create_symlink(rw + "/hostapd.conf", tarvex::Defaults::hostapd_conf_file);

    Parameters params(m_path, false);
    EXPECT_EQ(params.mavBaud(), 57600);
    params.setWifiSettings(WifiSettings{"linked-net", "pass-word", true});
    EXPECT_EQ(params.save(), 0);

    // Saving must replace the link targets, not the links themselves.
    EXPECT_TRUE(std::filesystem::is_symlink(m_path));
    EXPECT_TRUE(std::filesystem::is_symlink(tarvex::Defaults::hostapd_conf_file));
    EXPECT_EQ(json::parse(readFile(rw + "/params.json"))["wifiSettings"]["ssid"], "linked-net");
    // The existing ssid line is rewritten in place, and the missing passphrase line is appended at
    // the end.
    EXPECT_EQ(readFile(rw + "/hostapd.conf"), "interface=wlan0\nssid=linked-net\nwpa_passphrase=pass-word\n");
    // Replacement files are made in rw, where the link targets live. Exactly two entries means
    // none of them was left behind.
    int files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(rw))
        ++files;
    EXPECT_EQ(files, 2) << "temporary files left behind";
}

TEST_F(ParametersTest, ConcurrentReadersNeverSeeAHalfChangedStore)
{
    writeMirrors();
    Parameters params(m_path, true);
    // The value written here and on each later call always has maxSizeKB equal to ten times
    // maxFiles; i = 3 gives 30 and 3.
    params.setLoggerSettings(LoggerSettings{2, 10, 1});
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!stop) {
            // A read that mixed the fields of two different setter calls would break the tenfold
            // relation.
            const LoggerSettings s = params.loggerSettings();
            if (s.maxSizeKB != s.maxFiles * 10)
                ++bad;
        }
    });
    for (int i = 1; i <= 50; ++i) {
        params.setLoggerSettings(LoggerSettings{2, i * 10, i});
        // Every tenth change also saves, so reads overlap saves as well as setters.
        if (i % 10 == 0)
            params.save();
    }
    stop = true;
    reader.join();
    EXPECT_EQ(bad, 0);
}

}  // namespace
