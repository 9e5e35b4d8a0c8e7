// The typed sections of the settings file: defaults for every missing key,
// round trips through JSON, the enumerator texts, and the JSON library's
// errors for values of the wrong kind.

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "error_text.h"
#include <nlohmann/json.hpp>

#include "log_capture.h"
#include "tarvex/settings_records.h"

using nlohmann::json;

namespace {

// Each fromJson gets an empty object and must fill every field from its default, so no key is
// required.
TEST(SettingsRecords, EmptySectionsGiveEveryDefault)
{
    const CameraSettings camera = CameraSettings::fromJson(json::object());
    EXPECT_EQ(camera.cameraType, CameraSettings::CSI);
    EXPECT_EQ(camera.min_bitrate, 128u);
    EXPECT_EQ(camera.max_bitrate, 768u);
    EXPECT_TRUE(camera.abr_bitrate);
    EXPECT_EQ(camera.codecType, CameraSettings::H265);
    EXPECT_EQ(camera.csiRotation, 0);
    // Both frame formats share one set of defaults.
    for (const auto* format : {&camera.csiFrameFormat, &camera.usbFrameFormat}) {
        EXPECT_EQ(format->format, "YUYV");
        EXPECT_EQ(format->resolution, "480x320");
        EXPECT_EQ(format->interval, 30u);
    }
    EXPECT_EQ(camera.streamUrl, "");

    const ExternalModuleSettings ext = ExternalModuleSettings::fromJson(json::object());
    EXPECT_EQ(ext.selected_sim, 0);
    EXPECT_EQ(ext.timeout, 0u);
    EXPECT_EQ(ext.rc_channel_override, 0);
    EXPECT_EQ(ext.rc_channel_threshold, 1500);

    const WifiSettings wifi = WifiSettings::fromJson(json::object());
    EXPECT_EQ(wifi.ssid, "Zolva-AP");
    EXPECT_EQ(wifi.wpa_passphrase, "mornelbay");
    EXPECT_TRUE(wifi.ap);

    const StarlinkSettings starlink = StarlinkSettings::fromJson(json::object());
    EXPECT_EQ(starlink.address, "192.168.100.1:9200");
    EXPECT_FALSE(starlink.inhibitGps);

    const LoggerSettings logger = LoggerSettings::fromJson(json::object());
    EXPECT_EQ(logger.logLevel, 6);
    EXPECT_EQ(logger.maxSizeKB, 1024);
    EXPECT_EQ(logger.maxFiles, 3);

    const LocalSettings local = LocalSettings::fromJson(json::object());
    EXPECT_EQ(local.wsUrl, "ws://0.0.0.0:8090");
    EXPECT_EQ(local.login, "0xpwla");

    // ServerSettings treats null, an empty object and an empty array alike, each giving the
    // default record; dump() names the failing input.
    for (const json& empty : {json(), json::object(), json::array()})
        EXPECT_EQ(ServerSettings::fromJson(empty), ServerSettings{}) << empty.dump();
}

TEST(SettingsRecords, WritersGiveTheRecordBackWithExactlyItsKeys)
{
    // The aggregate order is logLevel, maxSizeKB, maxFiles, as the expected JSON shows.
    LoggerSettings logger{2, 512, 7};
    // Equality with a parsed object compares the whole object, so an extra or a missing key fails
    // the check.
    EXPECT_EQ(logger.asJson(), json::parse(R"({"logLevel": 2, "maxSizeKB": 512, "maxFiles": 7})"));
    EXPECT_EQ(LoggerSettings::fromJson(logger.asJson()), logger);
    // nlohmann::json stores a signed value as number_integer and an unsigned one as
    // number_unsigned, so these checks pin that logLevel is written signed while selected_sim,
    // below, is written unsigned.
    EXPECT_TRUE(logger.asJson()["logLevel"].is_number_integer());
    EXPECT_FALSE(logger.asJson()["logLevel"].is_number_unsigned());

    ExternalModuleSettings ext{2, 90, 7, 1700};
    EXPECT_EQ(ext.asJson(), json::parse(R"({"selected_sim": 2, "timeout": 90, "rc_channel_override": 7,
                                             "rc_channel_threshold": 1700})"));
    EXPECT_TRUE(ext.asJson()["selected_sim"].is_number_unsigned());
    EXPECT_EQ(ExternalModuleSettings::fromJson(ext.asJson()), ext);

    WifiSettings wifi{"field-net", "s3cret-pass", false};
    EXPECT_EQ(wifi.asJson(), json::parse(R"({"ssid": "field-net", "wpa_passphrase": "s3cret-pass", "ap": false})"));
    EXPECT_EQ(WifiSettings::fromJson(wifi.asJson()), wifi);

    StarlinkSettings starlink{"10.0.0.1:9200", true};
    EXPECT_EQ(starlink.asJson(), json::parse(R"({"address": "10.0.0.1:9200", "inhibitGps": true})"));
    EXPECT_EQ(StarlinkSettings::fromJson(starlink.asJson()), starlink);

    CameraSettings camera;
    camera.cameraType = CameraSettings::USB;
    camera.min_bitrate = 300;
    camera.max_bitrate = 2000;
    camera.abr_bitrate = false;
    camera.codecType = CameraSettings::H264;
    camera.csiRotation = 180;
    camera.csiFrameFormat = {"NV12", "1920x1080", 25};
    camera.usbFrameFormat = {"MJPG", "1280x720", 60};
    camera.streamUrl = "rtsp://10.0.0.2/cam";
    // Enumerators are written as their texts ("USB", "H.264"), and frame formats as nested objects
    // with format, resolution and interval.
    EXPECT_EQ(camera.asJson(), json::parse(R"({
        "cameraType": "USB", "min_bitrate": 300, "max_bitrate": 2000, "abr_bitrate": false,
        "codecType": "H.264", "csiRotation": 180,
        "csiFrameFormat": {"format": "NV12", "resolution": "1920x1080", "interval": 25},
        "usbFrameFormat": {"format": "MJPG", "resolution": "1280x720", "interval": 60},
        "streamUrl": "rtsp://10.0.0.2/cam"})"));
    // streamUrl is written but never read back: the store fills it.
    CameraSettings read_back = CameraSettings::fromJson(camera.asJson());
    EXPECT_EQ(read_back.streamUrl, "");
    // Once the one field fromJson ignores is restored, the whole record compares equal.
    read_back.streamUrl = camera.streamUrl;
    EXPECT_EQ(read_back, camera);

    // The defaults survive a round trip too.
    EXPECT_EQ(CameraSettings::fromJson(CameraSettings{}.asJson()), CameraSettings{});
    // The default codec's text is "H.265", with the dot, not "H265".
    EXPECT_EQ(CameraSettings{}.asJson()["codecType"], "H.265");
}

TEST(SettingsRecords, FrameFormatLackingKeysTakesTheirDefaults)
{
    // Only format is given, so resolution and interval fall back to "480x320" and 30;
    // usbFrameFormat is absent and stays fully default.
    const CameraSettings camera = CameraSettings::fromJson(json::parse(R"({"csiFrameFormat": {"format": "MJPG"}})"));
    EXPECT_EQ(camera.csiFrameFormat, (CameraSettings::FrameFormat{"MJPG", "480x320", 30}));
    EXPECT_EQ(camera.usbFrameFormat, CameraSettings::FrameFormat{});
}

TEST(SettingsRecords, NumbersAreReadAs32BitIntegersAndNarrowed)
{
    const ExternalModuleSettings ext = ExternalModuleSettings::fromJson(
        json::parse(R"({"selected_sim": 258, "timeout": -1, "rc_channel_override": 3.9,
                        "rc_channel_threshold": true})"));
    // 258 keeps its low 8 bits: 258 - 256 = 2.
    EXPECT_EQ(ext.selected_sim, 2);
    // -1 read as a 32-bit integer and widened into the 64-bit timeout sets every bit, giving 2^64
    // - 1.
    EXPECT_EQ(ext.timeout, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(ext.rc_channel_override, 3);  // cut toward zero
    // A boolean true is taken as the number 1 here, although a number is not taken as a boolean in
    // the wrong-kind test below.
    EXPECT_EQ(ext.rc_channel_threshold, 1);

    const CameraSettings camera = CameraSettings::fromJson(json::parse(R"({"min_bitrate": -1, "csiRotation": 65626})"));
    // -1 in the 32-bit min_bitrate becomes 4294967295.
    EXPECT_EQ(camera.min_bitrate, 4294967295u);
    // 65626 - 65536 = 90, so csiRotation keeps its low 16 bits.
    EXPECT_EQ(camera.csiRotation, 90);

    // 2^32 + 5 keeps its low 32 bits.
    EXPECT_EQ(LoggerSettings::fromJson(json::parse(R"({"maxFiles": 4294967301})")).maxFiles, 5);
}

TEST(SettingsRecords, ValuesOfTheWrongKindReadAsTheirDefaultWithAnErrorLine)
{
    // Each case parses one bad value and reports whether the whole record still equals its
    // default.
    struct Case {
        const char* name;
        std::function<bool()> read_as_default;
        const char* error;  // what one of the error lines says
    };
    // A default CameraSettings to compare the camera cases against.
    const CameraSettings camera;
    // Two failures are covered: a key whose value is of the wrong JSON kind, logged with the key's
    // name and both kinds, and a section that is not an object, logged naming a key of the record
    // and the section's kind. In both the field keeps its default. The floating 1e20 is refused as
    // beyond 32 bits, while the integer 4294967301 in the narrowing test wraps instead.
    const Case cases[] = {
        {"number as text", [&] { return CameraSettings::fromJson(json::parse(R"({"min_bitrate": "128"})")) == camera; },
         "Setting 'min_bitrate' is a string, not a number: using its default"},
        {"boolean as number", [&] { return CameraSettings::fromJson(json::parse(R"({"abr_bitrate": 1})")) == camera; },
         "Setting 'abr_bitrate' is a number, not a boolean: using its default"},
        {"text as number", [] { return WifiSettings::fromJson(json::parse(R"({"ssid": 5})")) == WifiSettings{}; },
         "Setting 'ssid' is a number, not a string: using its default"},
        {"enumerator as number", [&] { return CameraSettings::fromJson(json::parse(R"({"cameraType": 1})")) == camera; },
         "Setting 'cameraType' is a number, not a string: using its default"},
        {"null section", [] { return LoggerSettings::fromJson(json()) == LoggerSettings{}; },
         "Setting 'logLevel' not read: its section is null, not an object: using its default"},
        {"array section", [] { return StarlinkSettings::fromJson(json::array({1})) == StarlinkSettings{}; },
         "Setting 'address' not read: its section is an array, not an object: using its default"},
        {"text section", [] { return ExternalModuleSettings::fromJson(json("x")) == ExternalModuleSettings{}; },
         "its section is a string, not an object"},
        {"frame format not an object",
         [&] { return CameraSettings::fromJson(json::parse(R"({"usbFrameFormat": 5})")) == camera; },
         "Setting 'usbFrameFormat' is a number, not an object: using its default"},
        {"server section not an object", [] { return ServerSettings::fromJson(json(true)) == ServerSettings{}; },
         "Setting 'wsUrl' not read: its section is a boolean, not an object: using its default"},
        {"number beyond 32 bits as a fraction",
         [] { return LoggerSettings::fromJson(json::parse(R"({"logLevel": 1e20})")) == LoggerSettings{}; },
         "Setting 'logLevel' is a number beyond 32 bits: using its default"},
    };
    // A fresh LogCapture per case, so a line from an earlier case cannot satisfy a later check.
    for (const Case& c : cases) {
        testsupport::LogCapture log;
        EXPECT_TRUE(c.read_as_default()) << c.name;
        EXPECT_TRUE(log.contains(tarvex::level::err, c.error)) << c.name;
    }
}

TEST(SettingsRecords, ServerListEntriesOfTheWrongKindAreLeftOutOrReadAsEmpty)
{
    testsupport::LogCapture log;
    // A turn entry that is not an object is dropped, so three entries give two; an object entry
    // keeps its place, with a field that is missing or of the wrong kind read as an empty string.
    const ServerSettings s = ServerSettings::fromJson(json::parse(R"({
        "turnServers": [{"url": "turn:a", "username": "u"}, "turn:b", {"url": 7, "credential": "pw", "username": "v"}],
        "stunServers": ["stun:a", 7, "stun:b"]})"));
    ASSERT_EQ(s.turnServers.size(), 2u);
    EXPECT_EQ(s.turnServers[0], TurnServer("turn:a", "", "u"));
    // url 7 is of the wrong kind and reads as "", while credential and username are kept.
    EXPECT_EQ(s.turnServers[1], TurnServer("", "pw", "v"));
    // A stun entry that is not a string is dropped, and the rest keep their order.
    EXPECT_EQ(s.stunServers, (std::vector<std::string>{"stun:a", "stun:b"}));
    // A bad entry is reported under the list's name, a bad field under the inner key's name.
    EXPECT_TRUE(log.contains(tarvex::level::err, "Setting 'turnServers' is a string, not an object"));
    EXPECT_TRUE(log.contains(tarvex::level::err, "Setting 'url' is a number, not a string"));
    EXPECT_TRUE(log.contains(tarvex::level::err, "Setting 'stunServers' is a number, not a string"));
}

TEST(SettingsRecords, ServerSectionReadsListsInOrder)
{
    const ServerSettings s = ServerSettings::fromJson(json::parse(R"({
        "wsUrl": "wss://srv/ws", "camUrl": "rtsp://cam", "token": "tok", "login": "dev1",
        "turnServers": [{"url": "turn:b", "credential": "pw", "username": "u1"},
                        {"url": "turn:a", "credential": "pw2", "username": "u2", "extra": 1}],
        "stunServers": ["stun:2", "stun:1"]})"));
    EXPECT_EQ(s.wsUrl, "wss://srv/ws");
    EXPECT_EQ(s.camUrl, "rtsp://cam");
    EXPECT_EQ(s.token, "tok");
    EXPECT_EQ(s.login, "dev1");
    ASSERT_EQ(s.turnServers.size(), 2u);
    // Entries stay in list order, not sorted by URL, and the second entry's "extra" key is
    // ignored.
    EXPECT_EQ(s.turnServers[0], TurnServer("turn:b", "pw", "u1"));
    EXPECT_EQ(s.turnServers[1], TurnServer("turn:a", "pw2", "u2"));
    EXPECT_EQ(s.stunServers, (std::vector<std::string>{"stun:2", "stun:1"}));

    // An object of entries is walked by its values in key order.
    const ServerSettings by_key = ServerSettings::fromJson(json::parse(R"({
        "turnServers": {"z": {"url": "turn:z", "credential": "c", "username": "u"},
                        "a": {"url": "turn:a", "credential": "c", "username": "u"}}})"));
    // "a" comes before "z" because nlohmann::json's default object keeps its keys sorted, whatever
    // the order in the text.
    ASSERT_EQ(by_key.turnServers.size(), 2u);
    EXPECT_EQ(by_key.turnServers[0].url, "turn:a");
    EXPECT_EQ(by_key.turnServers[1].url, "turn:z");
    // A section with only turnServers leaves wsUrl at its default, the empty string.
    EXPECT_EQ(by_key.wsUrl, "");
}

TEST(SettingsRecords, CameraSectionIgnoresStreamUrl)
{
    // Even when the key is present, fromJson leaves streamUrl empty.
    EXPECT_EQ(CameraSettings::fromJson(json::parse(R"({"streamUrl": "rtsp://x"})")).streamUrl, "");
}

TEST(SettingsRecords, EnumeratorTextsConvertBothWays)
{
    // Camera type texts match regardless of case but otherwise exactly: a trailing space, an
    // unknown name such as "HDMI" or an empty string falls back to CSI.
    const std::pair<const char*, CameraSettings::CameraType> cameras[] = {
        {"CSI", CameraSettings::CSI}, {"ip", CameraSettings::IP},   {"usb", CameraSettings::USB},
        {"Usb", CameraSettings::USB}, {"", CameraSettings::CSI},    {"HDMI", CameraSettings::CSI},
        {"USB ", CameraSettings::CSI},
    };
    for (const auto& [text, type] : cameras)
        EXPECT_EQ(CameraSettings::strToCameraType(text), type) << text;

    // Codec texts are accepted in either case, with or without the dot; anything else, including
    // the empty string, gives H.265.
    const std::pair<const char*, CameraSettings::CodecType> codecs[] = {
        {"H264", CameraSettings::H264},  {"H.264", CameraSettings::H264}, {"h264", CameraSettings::H264},
        {"h.264", CameraSettings::H264}, {"H.265", CameraSettings::H265}, {"H265", CameraSettings::H265},
        {"", CameraSettings::H265},      {"VP8", CameraSettings::H265},
    };
    for (const auto& [text, type] : codecs)
        EXPECT_EQ(CameraSettings::strToCodecType(text), type) << text;

    // Only "FC", in any case, gives FC; every other text, even "FC " with a trailing space, gives
    // TX.
    const std::pair<const char*, CrsfSettings::CrsfMode> modes[] = {
        {"FC", CrsfSettings::FC}, {"fc", CrsfSettings::FC}, {"TX", CrsfSettings::TX},
        {"FC ", CrsfSettings::TX}, {"", CrsfSettings::TX},
    };
    for (const auto& [text, mode] : modes)
        EXPECT_EQ(CrsfSettings::strToCrsfMode(text), mode) << text;

    // Writing always uses upper case, and the out-of-range value 9 writes the same text as each
    // parser's fallback: CSI, H.265 and TX.
    EXPECT_EQ(CameraSettings::cameraTypeToStr(CameraSettings::CSI), "CSI");
    EXPECT_EQ(CameraSettings::cameraTypeToStr(CameraSettings::IP), "IP");
    EXPECT_EQ(CameraSettings::cameraTypeToStr(CameraSettings::USB), "USB");
    EXPECT_EQ(CameraSettings::cameraTypeToStr(static_cast<CameraSettings::CameraType>(9)), "CSI");
    EXPECT_EQ(CameraSettings::codecTypeToStr(CameraSettings::H264), "H.264");
    EXPECT_EQ(CameraSettings::codecTypeToStr(CameraSettings::H265), "H.265");
    EXPECT_EQ(CameraSettings::codecTypeToStr(static_cast<CameraSettings::CodecType>(9)), "H.265");
    EXPECT_EQ(CrsfSettings::crsfModeToStr(CrsfSettings::FC), "FC");
    EXPECT_EQ(CrsfSettings::crsfModeToStr(static_cast<CrsfSettings::CrsfMode>(9)), "TX");
    // The out-of-range value 9 gets the same address as FC.
    EXPECT_EQ(CrsfSettings::modeToCrsfAddr(CrsfSettings::TX), 0xEE);
    EXPECT_EQ(CrsfSettings::modeToCrsfAddr(CrsfSettings::FC), 0xC8);
    EXPECT_EQ(CrsfSettings::modeToCrsfAddr(static_cast<CrsfSettings::CrsfMode>(9)), 0xC8);
}

TEST(SettingsRecords, ResolutionPresetsFallBackTo480x320)
{
    struct Case {
        const char* preset;
        int width, height;
        bool warns;
    };
    // Three groups: presets that parse, where text after the height is ignored and spaces before a
    // number are allowed; silent fallbacks for empty text, an upper-case "X", no separator, and a
    // zero or negative width; and warned fallbacks where a number is missing or, like 99999999999,
    // does not fit.
    const Case cases[] = {
        {"1920x1080", 1920, 1080, false}, {"1280x720p", 1280, 720, false}, {"640x480", 640, 480, false},
        {" 800x 600", 800, 600, false},   {"", 480, 320, false},           {"1920X1080", 480, 320, false},
        {"1920", 480, 320, false},        {"0x480", 480, 320, false},      {"-5x480", 480, 320, false},
        {"x", 480, 320, true},            {"ax480", 480, 320, true},       {"640xabc", 480, 320, true},
        {"99999999999x10", 480, 320, true},
    };
    for (const Case& c : cases) {
        // A fresh capture per case, so the warning check sees only this preset's lines.
        testsupport::LogCapture log;
        const auto r = CameraSettings::Resolution::fromPreset(c.preset);
        EXPECT_EQ(r, (CameraSettings::Resolution{c.width, c.height})) << c.preset;
        EXPECT_EQ(log.contains(tarvex::level::warn, "Using default resolution!"), c.warns) << c.preset;
    }
}

}  // namespace
