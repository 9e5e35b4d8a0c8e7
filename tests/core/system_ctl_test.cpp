#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_init_scripts.h"
#include "log_capture.h"
#include "tarvex/system_ctl.h"

using tarvex::level;
using testsupport::FakeInitScripts;
using testsupport::LogCapture;

namespace {

using Strings = std::vector<std::string>;

SystemCtl::Services bit(int value)
{
    return static_cast<SystemCtl::Services>(value);
}

}  // namespace

TEST(SystemCtl, StartAndStopRunTheServiceScriptAndReturnItsExitCode)
{
    struct Case {
        SystemCtl::Services service;
        const char* script;
        int exit_code;
    };
    const Case cases[] = {
        {SystemCtl::MainApp, "/etc/init.d/_S84tarvex", 0},
        {SystemCtl::Streamer, "/etc/init.d/_S83streamer", 3},
        {SystemCtl::Connect, "/etc/init.d/S80tarvex-connect", 0},
        {SystemCtl::RkIpcCamera, "/etc/init.d/_S86rk-ipc-camera", 1},
        {SystemCtl::Ntp, "/etc/init.d/S49ntp", 0},
        {SystemCtl::CrsfStub, "/etc/init.d/S79crsf-stub", 42},
        {SystemCtl::Hostapd, "/etc/init.d/S91hostapd", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        FakeInitScripts scripts;
        scripts.add(c.script, c.exit_code);
        LogCapture log;

        EXPECT_EQ(SystemCtl::start(c.service), c.exit_code);
        EXPECT_EQ(SystemCtl::stop(c.service), c.exit_code);

        EXPECT_EQ(scripts.calls(), (Strings{std::string(c.script) + " start", std::string(c.script) + " stop"}));
        EXPECT_TRUE(log.contains(level::warn, "Starting: " + std::string(c.script) + " start"));
        EXPECT_TRUE(log.contains(level::warn, "Stopping: " + std::string(c.script) + " stop"));
    }
}

TEST(SystemCtl, AMissingScriptFileReportsTheShellsFailure)
{
    FakeInitScripts scripts;
    EXPECT_EQ(SystemCtl::start(SystemCtl::Verifier), 127);
}

TEST(SystemCtl, RefusesTheDirectRestreamersWhichHaveNoInitScript)
{
    FakeInitScripts scripts;
    scripts.addAllServices();
    for (int value : {0x400, 0x800}) {
        LogCapture log;
        char expected[64];
        std::snprintf(expected, sizeof expected, "key 0x%x doesn't have service name", value);

        EXPECT_EQ(SystemCtl::start(bit(value)), -1);
        EXPECT_EQ(SystemCtl::stop(bit(value)), -1);

        EXPECT_TRUE(log.contains(level::warn, expected)) << expected;
    }
    EXPECT_TRUE(scripts.calls().empty());
}

TEST(SystemCtl, RefusesBitsThatAreNotServices)
{
    FakeInitScripts scripts;
    scripts.addAllServices();
    LogCapture log;
    EXPECT_EQ(SystemCtl::start(bit(0x8000)), -1);
    EXPECT_EQ(SystemCtl::stop(bit(0x3)), -1);
    EXPECT_TRUE(log.contains(level::warn, "key 0x8000 doesn't exists in m_busybox_table"));
    EXPECT_TRUE(log.contains(level::warn, "key 0x3 doesn't exists in m_busybox_table"));
    EXPECT_TRUE(scripts.calls().empty());
}

TEST(SystemCtl, StoppingTheApplicationServicesRunsTheirScriptsInAscendingBitOrder)
{
    FakeInitScripts scripts;
    scripts.addAllServices();
    scripts.add("/etc/init.d/S78starlink-stub", 5);
    LogCapture log;

    EXPECT_EQ(SystemCtl::stopApplicationServices(), 5);

    EXPECT_EQ(scripts.calls(), (Strings{
                                   "/etc/init.d/_S84tarvex stop",
                                   "/etc/init.d/S82ffmpeg-rtsp-restreamer stop",
                                   "/etc/init.d/_S83streamer stop",
                                   "/etc/init.d/S78starlink-stub stop",
                               }));
    Strings refusals;
    for (const auto& text : log.texts())
        if (text.find("doesn't have service name") != std::string::npos)
            refusals.push_back(text);
    EXPECT_EQ(refusals, (Strings{"key 0x400 doesn't have service name", "key 0x800 doesn't have service name"}));
}

TEST(SystemCtl, StartingTheApplicationServicesRunsTheSameScriptsWithStart)
{
    FakeInitScripts scripts;
    scripts.addAllServices();
    EXPECT_EQ(SystemCtl::startApplicationServices(), 0);
    EXPECT_EQ(scripts.calls(), (Strings{
                                   "/etc/init.d/_S84tarvex start",
                                   "/etc/init.d/S82ffmpeg-rtsp-restreamer start",
                                   "/etc/init.d/_S83streamer start",
                                   "/etc/init.d/S78starlink-stub start",
                               }));
}

TEST(SystemCtl, MasksRunEverySetServiceInAscendingOrderAndReturnTheLastResult)
{
    struct Case {
        int mask;
        int expected;
        Strings calls;
    };
    const Case cases[] = {
        {0, 0, {}},
        {0x8000, 0x8000, {}},  // bits above the highest service are ignored
        {0x4000 | 0x10 | 0x1, 0,
         {"/etc/init.d/_S84tarvex start", "/etc/init.d/S80tarvex-connect start", "/etc/init.d/S91hostapd start"}},
        // A failing service does not stop the ones after it.
        {0x8 | 0x2000 | 0x18000, 0,
         {"/etc/init.d/S81tarvex-updater start", "/etc/init.d/S78starlink-stub start"}},
        {0x400, -1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mask);
        FakeInitScripts scripts;
        scripts.addAllServices();
        scripts.add("/etc/init.d/S81tarvex-updater", 9);
        EXPECT_EQ(SystemCtl::startByMask(c.mask), c.expected);
        EXPECT_EQ(scripts.calls(), c.calls);
    }
}

TEST(SystemCtl, StopByMaskStopsInAscendingOrder)
{
    FakeInitScripts scripts;
    scripts.addAllServices();
    EXPECT_EQ(SystemCtl::stopByMask(0x200 | 0x100 | 0x80), 0);
    EXPECT_EQ(scripts.calls(), (Strings{"/etc/init.d/S90verifier stop", "/etc/init.d/S50nginx stop",
                                        "/etc/init.d/S49ntp stop"}));
}

// The stop's failure does not prevent the start, whose result is returned.
TEST(SystemCtl, RestartStopsThenStartsTheService)
{
    FakeInitScripts scripts;
    scripts.add("/etc/init.d/_S83streamer", 4);
    EXPECT_EQ(SystemCtl::restart(SystemCtl::Streamer), 4);
    EXPECT_EQ(scripts.calls(), (Strings{"/etc/init.d/_S83streamer stop", "/etc/init.d/_S83streamer start"}));
}

TEST(SystemCtl, EveryServiceHasAnEntryInEachTable)
{
    for (int value = 0x1; value <= 0x4000; value <<= 1) {
        EXPECT_EQ(SystemCtl::m_busybox_table.count(bit(value)), 1u) << value;
        EXPECT_EQ(SystemCtl::m_systemd_table.count(bit(value)), 1u) << value;
        EXPECT_EQ(SystemCtl::m_supervisord_table.count(bit(value)), 1u) << value;
    }
    EXPECT_EQ(SystemCtl::m_busybox_table.size(), 15u);
    EXPECT_EQ(SystemCtl::m_systemd_table.at(SystemCtl::Nginx), "nginx.service.service");
    EXPECT_EQ(SystemCtl::m_supervisord_table.at(SystemCtl::Connect), "tarvex-connect");
    EXPECT_EQ(SystemCtl::m_systemctl_type, 2);
}

TEST(SystemdHelpers, PutTheUnitIntoTheFormatAndRunIt)
{
    char buffer[128];
    EXPECT_EQ(SystemCtl::sendSystemdProcedure("exit 0 # %s", "nginx.service", buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "exit 0 # nginx.service");
    EXPECT_EQ(SystemCtl::sendSystemdProcedure("exit 0 #%s", "u", buffer, 10), 0) << "exactly fits";

    const execute_return r =
        SystemCtl::sendSystemdFunction("printf '%%s\\n' %s", "ffmpeg-direct@cam0.service", buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "printf '%s\\n' ffmpeg-direct@cam0.service");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, (Strings{"ffmpeg-direct@cam0.service\n"}));
}

// The caller's text is never a printf format and never reaches the shell as
// anything but a unit name; nothing outside the buffer is touched.
TEST(SystemdHelpers, RefuseWhatWouldOverflowTheBufferOrChangeTheCommand)
{
    struct Case {
        const char* what;
        const char* format;
        std::string unit;
        std::size_t size;
    };
    const Case cases[] = {
        {"too long for the buffer", "touch /tmp/ran-%s", "a-rather-long-unit-name.service", 24},
        {"no room for the terminating NUL", "exit 0 #%s", "u", 9},
        {"zero-sized buffer", "touch /tmp/ran-%s", "u.service", 0},
        {"second conversion", "touch /tmp/ran-%s-%s", "u.service", 64},
        {"numeric conversion", "touch /tmp/ran-%d", "u.service", 64},
        {"write conversion", "touch /tmp/ran-%n%s", "u.service", 64},
        {"trailing percent", "touch /tmp/ran-%s %", "u.service", 64},
        {"command substitution", "touch /tmp/ran-%s", "$(touch /tmp/injected)", 64},
        {"command separator", "touch /tmp/ran-%s", "u.service;touch /tmp/injected", 64},
        {"blank", "touch /tmp/ran-%s", "u.service /tmp/injected", 64},
        {"empty unit", "touch /tmp/ran-%s", "", 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        char buffer[96];
        std::memset(buffer, 'Z', sizeof buffer);
        EXPECT_EQ(SystemCtl::sendSystemdProcedure(c.format, c.unit, buffer, c.size), -1);
        const execute_return r = SystemCtl::sendSystemdFunction(c.format, c.unit, buffer, c.size);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.output.empty());
        for (std::size_t i = c.size; i < sizeof buffer; ++i)
            ASSERT_EQ(buffer[i], 'Z') << "byte " << i << " written past the buffer";
    }
    EXPECT_EQ(::access("/tmp/injected", F_OK), -1);
    EXPECT_EQ(::access("/tmp/ran-u.service", F_OK), -1);
}
