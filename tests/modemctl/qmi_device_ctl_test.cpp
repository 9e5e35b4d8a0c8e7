// sandbox: --tmpfs /sys/class
// The QMI controller's own life against the simulated modem, through the real
// libqmi-glib: opening, clients, the IMEI and its publication, a missing
// device, a refused client, a silent modem, and many controllers in a row.

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "sanitizer_build.h"
#if defined(TARVEX_TEST_ASAN)
#include <sanitizer/allocator_interface.h>
#endif

#include "child_process.h"
#include "fake_qmi_modem.h"
#include "log_capture.h"
#include "peer_process.h"
#include "tarvex/qmi_device_ctl.h"
#include "tarvex/shared_records.h"

using nlohmann::json;
using testsupport::ChildProcess;
using testsupport::FakeQmiModem;
using testsupport::LogCapture;
using tarvex::level;

namespace {

uint64_t publishedImei()
{
    tarvex::ModemData d{};
    EXPECT_EQ(tarvex::SharedModemData::read(d), 0);
    return d.imei;
}

void publish(uint64_t imei)
{
    tarvex::ModemData d{};
    d.imei = imei;
    ASSERT_EQ(tarvex::SharedModemData::write(d), 0);
}

double secondsSince(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int openDescriptors()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d))
            ++n;
        closedir(d);
    }
    return n;
}

// Memory the process holds, in KiB: resident memory, or under the
// AddressSanitizer the heap in use (its quarantine holds freed memory back
// from the system, so resident memory grows either way).
long memoryInUseKiB()
{
#if defined(TARVEX_TEST_ASAN)
    return static_cast<long>(__sanitizer_get_current_allocated_bytes() / 1024);
#else
    std::ifstream in("/proc/self/status");
    std::string key;
    long value = 0;
    while (in >> key) {
        if (key == "VmRSS:") {
            in >> value;
            return value;
        }
        in.ignore(1 << 10, '\n');
    }
    return value;
#endif
}

}  // namespace

TEST(QmiDeviceCtl, ImeiTextBecomesTheIdentityOnlyWhenItIsAllDigits)
{
    struct Case {
        json imei;
        uint64_t expected;
        bool published;
    } cases[] = {
        {"490154203237518", 490154203237518ULL, true},
        {"0", 0, true},                      // a valid text, even if readers keep waiting
        {"49015420323751x", 0, false},       // a garbled text must not replace the identity
        {" 490154203237518", 0, false},
        {"-49015420323751", 0, false},
        {"", 0, false},
        {nullptr, 0, false},                 // a reply without an IMEI
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.imei.dump());
        FakeQmiModem modem(json{{"imei", c.imei}});
        publish(777);
        LogCapture log;
        QMIDeviceCtl ctl(modem.devicePath());
        EXPECT_EQ(ctl.getIMEI(), c.expected);
        EXPECT_EQ(publishedImei(), c.published ? c.expected : 777u);
        if (c.published)
            EXPECT_TRUE(log.contains(level::info, "LTE device READY with IMEI: '" + std::to_string(c.expected) + "'"));
        else
            EXPECT_FALSE(log.contains("LTE device READY"));
    }
}

TEST(QmiDeviceCtl, AnotherProcessWaitingForTheIdentityReadsThePublishedImei)
{
    FakeQmiModem modem;
    publish(0);
    // Forked before the controller starts any thread.
    ChildProcess reader([] {
        tarvex::ModemData d{};
        tarvex::SharedModemData::waitForRead(d);
        return d.imei == 490154203237518ULL ? 0 : 1;
    });
    {
        QMIDeviceCtl ctl(modem.devicePath());
        EXPECT_EQ(ctl.getIMEI(), 490154203237518ULL);
    }
    EXPECT_EQ(reader.wait(), 0);
}

TEST(QmiDeviceCtl, OpensWithTheFourClientsAndReleasesThemAndClosesAtTheEnd)
{
    FakeQmiModem modem;
    LogCapture log;
    {
        QMIDeviceCtl ctl(modem.devicePath());
        EXPECT_TRUE(log.contains(level::debug, "QMI Device at '" + modem.devicePath() + "' ready"));
        for (const char* service : {"dms", "wds", "uim", "nas"})
            EXPECT_TRUE(log.contains(level::debug, std::string("Service '") + service + "' with CID: '"));
    }
    std::vector<std::string> allocated, released;
    for (const json& r : modem.requests("CTL.AllocateCid"))
        allocated.push_back(r["tlvs"]["1"]);
    for (const json& r : modem.requests("CTL.ReleaseCid"))
        released.push_back(r["tlvs"]["1"].get<std::string>().substr(0, 2));
    // DMS, WDS, UIM and NAS, in this order, each allocated once and released once.
    EXPECT_EQ(allocated, (std::vector<std::string>{"02", "01", "0b", "03"}));
    EXPECT_EQ(released, (std::vector<std::string>{"02", "01", "0b", "03"}));
    EXPECT_TRUE(log.contains(level::debug, "Closed"));
    EXPECT_FALSE(log.contains(level::err, "waitForDone"));
}

TEST(QmiDeviceCtl, MissingDeviceGivesZeroResultsAndNothingToRelease)
{
    LogCapture log;
    const auto t0 = std::chrono::steady_clock::now();
    {
        QMIDeviceCtl ctl("/dev/no-such-modem");
        EXPECT_LT(secondsSince(t0), 6.0);
        EXPECT_EQ(ctl.getIMEI(), 0u);
        EXPECT_EQ(ctl.getServingSystem().registrationState, 0u);
        EXPECT_EQ(ctl.connectionStatus(), 0u);
        EXPECT_TRUE(ctl.getCardStatus().cards.empty());
        EXPECT_FALSE(ctl.startAutoconnect());
        const auto signal = ctl.getSignalStrength();
        EXPECT_EQ(signal.radioInterface, -1);
        EXPECT_EQ(signal.strength, -128);
        const auto info = ctl.getSignalInfo();
        EXPECT_FALSE(info.cdma || info.hdr || info.gsm || info.wcdma || info.lte || info.tdma || info.nr5g);
        EXPECT_EQ(ctl.getTechnologyPreference().activeMask, 0u);
        EXPECT_FALSE(ctl.setSystemSelectionPreference(QMI_NAS_RAT_MODE_PREFERENCE_LTE));
    }
    EXPECT_LT(secondsSince(t0), 7.0);
    for (const char* line : {"NAS client not created", "WDS client not created", "UIM client not created"})
        EXPECT_TRUE(log.contains(level::err, line)) << line;
    EXPECT_FALSE(log.contains("Released"));
    EXPECT_FALSE(log.contains("Closed"));
}

TEST(QmiDeviceCtl, RefusedClientLeavesTheOtherServicesWorking)
{
    FakeQmiModem modem(json{{"refuse", {"UIM"}}});
    LogCapture log;
    QMIDeviceCtl ctl(modem.devicePath());
    EXPECT_TRUE(log.contains(level::err, "couldn't create client for the service: "));
    EXPECT_TRUE(ctl.getCardStatus().cards.empty());
    EXPECT_TRUE(log.contains(level::err, "UIM client not created"));
    EXPECT_FALSE(ctl.uimPowerOnSim(1));
    EXPECT_EQ(ctl.getServingSystem().registrationState, 1u);
    EXPECT_EQ(ctl.getIMEI(), 490154203237518ULL);
}

TEST(QmiDeviceCtl, SilentModemGivesZeroValuesWithinTheWait)
{
    FakeQmiModem modem(json{{"silent", {"*"}}});
    LogCapture log;
    auto t0 = std::chrono::steady_clock::now();
    QMIDeviceCtl ctl(modem.devicePath());
    EXPECT_EQ(ctl.getIMEI(), 0u);
    // The controller's wait or libqmi's own transaction time-out, whichever ends first.
    EXPECT_TRUE(log.contains(level::err, "waitForDone: Timeout waiting for IMEI") ||
                log.contains(level::err, "qmi_client_dms_get_ids_finish: "));
    t0 = std::chrono::steady_clock::now();
    const auto ss = ctl.getServingSystem();
    EXPECT_LT(secondsSince(t0), 6.0);
    EXPECT_EQ(ss.registrationState, 0u);
    EXPECT_EQ(ss.selectedNetwork, 0u);
}

// A program that is stopping gives up on a silent modem at once, on a
// controller already waiting as on one built afterwards, and the next
// controller after the stop works again.
std::atomic<bool> g_stopping{false};

TEST(QmiDeviceCtl, StopCheckEndsTheWaitsOnASilentModem)
{
    FakeQmiModem modem(json{{"silent", {"*"}}});
    QMIDeviceCtl::setStopCheck([] { return g_stopping.load(); });
    LogCapture log;
    {
        QMIDeviceCtl ctl(modem.devicePath());  // waits out the IMEI: not stopping yet
        std::thread stop([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            g_stopping = true;
        });
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(ctl.getServingSystem().registrationState, 0u);
        EXPECT_LT(secondsSince(t0), 1.5);
        stop.join();
        const auto t1 = std::chrono::steady_clock::now();
        EXPECT_EQ(ctl.getCardStatus().cards.size(), 0u);
        EXPECT_LT(secondsSince(t1), 0.5);
    }
    EXPECT_TRUE(log.contains(level::err, "(given up: stopping)"));
    const auto t2 = std::chrono::steady_clock::now();
    {
        QMIDeviceCtl ctl(modem.devicePath());
        EXPECT_EQ(ctl.getIMEI(), 0u);
    }
    EXPECT_LT(secondsSince(t2), 1.0);

    g_stopping = false;
    QMIDeviceCtl::setStopCheck(nullptr);
    modem.setScenario(json::object());
    QMIDeviceCtl ctl(modem.devicePath());
    EXPECT_EQ(ctl.getServingSystem().registrationState, 1u);
}

TEST(QmiDeviceCtl, UnansweredActionIsAFailureWithinTheWait)
{
    FakeQmiModem modem(json{{"silent", {"WDS.SetAutoconnectSettings"}}});
    LogCapture log;
    QMIDeviceCtl ctl(modem.devicePath());
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(ctl.startAutoconnect());
    EXPECT_LT(secondsSince(t0), 6.0);
    EXPECT_FALSE(log.contains("Autoconnect started successfully"));
    // The controller goes on answering after a request that went unanswered.
    EXPECT_EQ(ctl.connectionStatus(), 2u);
}

// A reply still on its way when its controller goes must not reach that
// controller, nor the next one built on the same main context.
TEST(QmiDeviceCtl, LateReplyNeitherOutlivesItsControllerNorLeaksIntoTheNext)
{
    FakeQmiModem modem(json{{"delay_ms", {{"NAS.GetSignalStrength", 5300}}},
                        {"signal", {{"strength", -50}, {"radio", 8}}}});
    {
        QMIDeviceCtl first(modem.devicePath());
        const auto s = first.getSignalStrength();
        EXPECT_EQ(s.strength, -128);
        EXPECT_EQ(s.radioInterface, -1);
    }
    QMIDeviceCtl second(modem.devicePath());
    EXPECT_EQ(second.getServingSystem().registrationState, 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(second.getIMEI(), 490154203237518ULL);
}

// Controllers alive at the same time each run their own requests to the end:
// neither waits on the other's loop nor takes the other's replies.
TEST(QmiDeviceCtl, TwoControllersAliveAtOnceEachGetTheirOwnAnswers)
{
    FakeQmiModem first_modem(json{{"imei", "490154203237518"}, {"registration", 1}});
    FakeQmiModem second_modem(json{{"imei", "356938035643809"}, {"registration", 2}});
    LogCapture log;
    auto first = std::make_unique<QMIDeviceCtl>(first_modem.devicePath());
    QMIDeviceCtl second(second_modem.devicePath());
    EXPECT_EQ(first->getIMEI(), 490154203237518ULL);
    EXPECT_EQ(second.getIMEI(), 356938035643809ULL);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(second.getServingSystem().registrationState, 2u);
        EXPECT_EQ(first->getServingSystem().registrationState, 1u);
    }
    // The first one goes while the second one still works.
    first.reset();
    EXPECT_EQ(second.getServingSystem().registrationState, 2u);
    EXPECT_EQ(second.connectionStatus(), 2u);
    EXPECT_FALSE(log.contains(level::err, "waitForDone"));
}

// A request given up on (the program stopping) is still on its way when its
// controller goes: its callback runs, cancelled, before the destructor
// returns, never later on a loop that has stopped.
TEST(QmiDeviceCtl, ReplyInFlightAtDestructionIsSettledBeforeTheDestructorReturns)
{
    FakeQmiModem modem(json{{"delay_ms", {{"NAS.GetSignalStrength", 3000}}}});
    LogCapture log;
    {
        QMIDeviceCtl ctl(modem.devicePath());
        g_stopping = true;
        QMIDeviceCtl::setStopCheck([] { return g_stopping.load(); });
        EXPECT_EQ(ctl.getSignalStrength().strength, -128);
        g_stopping = false;
        QMIDeviceCtl::setStopCheck(nullptr);
        ASSERT_TRUE(log.contains(level::err, "(given up: stopping)"));
        ASSERT_FALSE(log.contains("error: operation failed: "));
    }
    // Cancelled, as a rule; a loaded machine may see the reply come first.
    EXPECT_TRUE(log.contains(level::err, "error: operation failed: ") ||
                log.contains("Successfully got signal strength"))
        << "the request's callback has not run";
}

// The uplink manager builds one controller per modem query, for as long as
// the aircraft flies.
TEST(QmiDeviceCtl, ManyControllersInARowKeepDescriptorsAndMemoryFlat)
{
    FakeQmiModem modem;
    auto cycle = [&] {
        QMIDeviceCtl ctl(modem.devicePath());
        ASSERT_EQ(ctl.getIMEI(), 490154203237518ULL);
        ASSERT_EQ(ctl.getServingSystem().registrationState, 1u);
    };
    // The first cycles settle the allocator, libqmi's type system and the
    // logger; growth after them is what a leak per controller looks like.
    for (int i = 0; i < 100; ++i)
        cycle();
    const int fds = openDescriptors();
    const long memory = memoryInUseKiB();
    for (int i = 0; i < 200; ++i)
        cycle();
    EXPECT_EQ(openDescriptors(), fds);
    // 200 cycles of a controller that leaks 1.3 KiB each (400 KiB over 300)
    // grow by about 270 KiB; the sanitizer's leak check would miss such a
    // leak while the memory stays reachable.
    EXPECT_LT(memoryInUseKiB() - memory, 160) << "memory in use grew from " << memory << " KiB";
}

// A controller that never got its device must finish its own clean-up before
// its loop stops: left for later, it would run on the next controller's loop
// against freed memory and cancel that controller's device creation.
TEST(QmiDeviceCtl, ControllerWithoutDeviceLeavesNothingForTheNextOne)
{
    FakeQmiModem modem;
    for (int i = 0; i < 100; ++i) {
        SCOPED_TRACE(i);
        { QMIDeviceCtl missing("/dev/no-such-modem"); }
        QMIDeviceCtl healthy(modem.devicePath());
        ASSERT_EQ(healthy.getIMEI(), 490154203237518ULL);
        ASSERT_EQ(healthy.getServingSystem().registrationState, 1u);
    }
}

// GLib fires whole-second time-outs, libqmi's transaction time-out among
// them, on a boundary of its own within each second, up to a quarter second
// before or three quarters after the nominal time. The boundary's offset in
// the monotonic clock, in microseconds.
int64_t secondsTimeoutPhase()
{
    GMainContext* context = g_main_context_new();
    GSource* probe = g_timeout_source_new_seconds(1);
    gint64 fired = 0;
    g_source_set_callback(
        probe,
        [](gpointer at) -> gboolean {
            *static_cast<gint64*>(at) = g_get_monotonic_time();
            return G_SOURCE_REMOVE;
        },
        &fired, nullptr);
    g_source_attach(probe, context);
    while (!fired)
        g_main_context_iteration(context, TRUE);
    g_source_unref(probe);
    g_main_context_unref(context);
    return fired % 1000000;
}

// The modem answers the first request at 5.3 s, after the controller's wait
// gave up at 5 s and before libqmi's own time-out (started half a second
// past its boundary, it ends at 5.5 s; started later, it ends between 5 and
// 5.3 s): either completion lands while the next request waits for its own
// reply, 1.5 s long, and must not end that wait.
TEST(QmiDeviceCtl, LateCompletionDoesNotEndTheNextWait)
{
    FakeQmiModem modem(json{{"delay_ms", {{"NAS.GetSignalStrength", 5300}, {"NAS.GetServingSystem", 1500}}},
                        {"registration", 1}});
    LogCapture log;
    QMIDeviceCtl ctl(modem.devicePath());
    const int64_t phase = secondsTimeoutPhase();
    const int64_t wait = (phase + 500000 - g_get_monotonic_time() % 1000000 + 2000000) % 1000000;
    std::this_thread::sleep_for(std::chrono::microseconds(wait));

    EXPECT_EQ(ctl.getSignalStrength().strength, -128);
    ASSERT_TRUE(log.contains(level::err, "waitForDone: Timeout get signal strength request"));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ctl.getServingSystem().registrationState, 1u);
    EXPECT_GT(secondsSince(t0), 1.3);
}

// A test that aborts runs no destructor: its simulated peers go all the same.
TEST(PeerProcess, PeerEndsWithTheTestThatStartedIt)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ChildProcess aborted([&] {
        testsupport::PeerProcess peer({"sleep", "60"});
        const pid_t pid = peer.pid();
        [[maybe_unused]] auto n = write(fds[1], &pid, sizeof pid);
        std::abort();
        return 0;
    });
    close(fds[1]);
    pid_t peer = 0;
    ASSERT_EQ(read(fds[0], &peer, sizeof peer), static_cast<ssize_t>(sizeof peer));
    close(fds[0]);
    EXPECT_EQ(aborted.wait(), 128 + SIGABRT);
    auto running = [peer] {
        std::ifstream stat("/proc/" + std::to_string(peer) + "/stat");
        std::string pid, name, state;
        return stat >> pid >> name >> state && state != "Z";
    };
    const auto t0 = std::chrono::steady_clock::now();
    while (running() && secondsSince(t0) < 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(running()) << "peer " << peer << " outlived its test";
    if (running())
        kill(peer, SIGKILL);
}
