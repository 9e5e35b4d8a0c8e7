// sandbox: --net --tmpfs /sys/class --preload @BIN@/tests/peers/libgpio-double.so
// The uplink loop and the program's life around it, in the test's own
// network namespace: the reachability probe against a listener of a private
// peer (nothing is sent towards a public address), a board without a modem,
// and the modem power line on the GPIO double from start to stop.
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "connection_manager.h"
#include "fake_qmi_modem.h"
#include "gpio_double.h"
#include "interface_manager.h"
#include "log_capture.h"
#include "peer_process.h"
#include "tarvex/globals.h"
#include "tarvex/shared_records.h"
#include "uplink_loop.h"
#include "uplink_state.h"
#include "wait_until.h"

using namespace std::chrono_literals;
using tarvex::level;
using testsupport::LogCapture;

namespace {

constexpr const char* kTools = "/tmp/connect-tools";

void sh(const std::string& command)
{
    // Tools are not ours to leak-check in the sanitizer build.
    const std::string quiet = "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\"; " + command;
    ASSERT_EQ(std::system(quiet.c_str()), 0) << command;
}

class UplinkLoop : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_saved = tarvex::Globals::m_board_config;
        UplinkState::reset_all();
        tarvex::Globals::m_threads_started = true;
        sconnman::init_netlink_ctx();
    }
    void TearDown() override
    {
        tarvex::Globals::m_threads_started = false;
        if (m_loop.joinable())
            m_loop.join();
        if (m_run.valid())
            m_run.wait();
        tarvex::Globals::m_board_config = m_saved;
    }

    void startLoop(const std::string& iface, const std::string& device, const std::list<std::string>& probes)
    {
        m_loop = std::thread([=] { uplink::uplink_loop(iface.c_str(), device.c_str(), probes); });
    }
    // The loop notices the run flag within its pause's 100-ms slices.
    void stopLoop()
    {
        tarvex::Globals::m_threads_started = false;
        auto done = std::async(std::launch::async, [this] { m_loop.join(); });
        EXPECT_EQ(done.wait_for(2s), std::future_status::ready) << "the loop did not end within 2 s";
    }

    tarvex::BoardConfig m_saved;
    std::thread m_loop;
    std::future<int> m_run;  // the whole program's run, stopped before it goes
};

// A MAC of our own on an "eth0" (one end of a veth pair): the identity a
// board without a modem publishes is made from it.
constexpr uint64_t kEth0Identity = (1ULL << 48) | 0x5544'3322'1102ULL;

void addEth0()
{
    sh("ip link add eth0 type veth peer name eth0p && ip link set eth0 address 02:11:22:33:44:55");
}

}  // namespace

TEST_F(UplinkLoop, ConnectedModemWithAReachablePeerMarksTheInternetUp)
{
    // wwan0 faces the namespace "peer", where 10.64.0.1 listens on 443.
    sh("ip netns add peer && ip -n peer link set lo up");
    sh("ip link add wwan0 type veth peer name wpeer netns peer");
    sh("ip -n peer addr add 10.64.0.1/24 dev wpeer && ip -n peer link set wpeer up");
    sh("ip addr add 10.64.0.2/24 dev wwan0 && ip link set wwan0 up");
    testsupport::PeerProcess listener({"/bin/sh", "-c", "ASAN_OPTIONS=detect_leaks=0 exec ip netns exec peer \"$0\" \"$@\"",
                                       "/usr/bin/python3", std::string(TARVEX_PEERS_DIR) + "/tcp_listener.py",
                                       "10.64.0.1", "443"});
    ASSERT_TRUE(listener.waitFor("listening", testsupport::kPeerReadyLimit));

    // udhcpc stands in with a lease at once and records how it was called.
    mkdir(kTools, 0755);
    sh(std::string("printf '#!/bin/sh\\necho \"$*\" >> ") + kTools + "/udhcpc.args\\necho adding dns 10.64.0.53\\n' > " +
       kTools + "/udhcpc && chmod 755 " + kTools + "/udhcpc");
    setenv("PATH", (std::string(kTools) + ":" + std::getenv("PATH")).c_str(), 1);

    testsupport::FakeQmiModem modem({{"registration", 1},
                                     {"connection", 2},
                                     {"sims", {{{"state", 1}, {"upin", 0}}}},
                                     {"signal", {{"strength", -75}, {"radio", 8}}}});
    UplinkState::sim_power = true;  // no panel here: SIMs wanted from the start
    startLoop("wwan0", modem.devicePath(), {"10.64.0.1"});

    ASSERT_TRUE(testsupport::waitUntil([] { return UplinkState::internet.load(); }, 30s));
    // Connected already (the probe succeeded): only the listener's report of
    // it may be slow to come.
    const auto accepted = listener.waitFor("accepted", testsupport::kPeerReadyLimit);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(*accepted, "accepted 10.64.0.2");  // from wwan0's address
    EXPECT_TRUE(UplinkState::registered);
    EXPECT_TRUE(UplinkState::connected);
    EXPECT_TRUE(UplinkState::dhcp_done);
    stopLoop();
    std::string args;
    std::getline(std::ifstream(std::string(kTools) + "/udhcpc.args"), args);
    EXPECT_EQ(args, "-i wwan0 -T 1 -A 3 -n -q -f");
}

TEST_F(UplinkLoop, BoardWithoutModemPublishesTheIdentityOfEth0AndTouchesNothingElse)
{
    addEth0();
    tarvex::Globals::m_board_config.modem_type = tarvex::BoardConfig::kModemNone;
    LogCapture log;
    // Neither the interface nor the device exists: a pass that looked for
    // either would say so.
    startLoop("wwan0", "/dev/no-such-modem", uplink::default_probe_addresses());
    ASSERT_TRUE(testsupport::waitUntil([&] { return log.contains(level::critical, "Modem not used. Skipped"); }, 5s));
    tarvex::ModemData identity{};
    ASSERT_EQ(tarvex::SharedModemData::read(identity), 0);
    EXPECT_EQ(identity.imei, kEth0Identity);

    // The next pass publishes it again (another program may have cleared it).
    tarvex::SharedModemData::write(tarvex::ModemData{});
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return tarvex::SharedModemData::read(identity) == 0 && identity.imei == kEth0Identity; }, 8s));
    stopLoop();
    EXPECT_FALSE(log.contains("not found"));
    EXPECT_FALSE(log.contains("Power SIM"));
    EXPECT_FALSE(UplinkState::registered);
}

TEST_F(UplinkLoop, ModemPowerLineIsSwitchedOnFirstAndOffLastAroundAStop)
{
    addEth0();
    gpiodouble::reset();
    tarvex::Globals::m_board_config.modem_type = tarvex::BoardConfig::kModemNone;
    tarvex::Globals::m_board_config.modem_pwrkey_gpio =
        GpioConfig{"lte-pwrkey", "gpiochip1", 8, GpioDirection::OUTPUT};
    tarvex::Globals::m_threads_started = false;
    m_run = std::async(std::launch::async, [] {
        return uplink::run_connection_manager("wwan0", "/dev/no-such-modem", false, uplink::default_probe_addresses());
    });
    // Running: the first pass published the board's identity.
    tarvex::ModemData identity{};
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return tarvex::SharedModemData::read(identity) == 0 && identity.imei == kEth0Identity; }, 10s));
    size_t keyWritesRunning = 0;
    for (const auto& w : gpiodouble::writes())
        keyWritesRunning += w.chip == "gpiochip1" && w.line == 8 && !w.request;

    const auto keyWrites = [] {
        std::vector<gpiodouble::Write> key;
        for (const auto& w : gpiodouble::writes())
            if (w.chip == "gpiochip1" && w.line == 8 && !w.request)
                key.push_back(w);
        return key;
    };
    const auto stop = std::chrono::steady_clock::now();
    ASSERT_EQ(raise(SIGTERM), 0);  // the program's own handler takes it
    // The program ends within 2 s of the stop, without waiting for the
    // power-off press, which goes on by itself.
    ASSERT_EQ(m_run.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(m_run.get(), 0);
    EXPECT_LT(keyWrites().size(), 6u);
    ASSERT_TRUE(testsupport::waitUntil([&] { return keyWrites().size() >= 6; }, 6s));

    // The power key: pressed for 0.5 s before the loop ran, then for 2.6 s
    // after everything else stopped, and nothing after that.
    const std::vector<gpiodouble::Write> key = keyWrites();
    ASSERT_EQ(key.size(), 6u);
    const int levels[] = {0, 1, 0, 0, 1, 0};
    for (size_t i = 0; i < key.size(); ++i)
        EXPECT_EQ(key[i].value, levels[i]) << "write " << i;
    EXPECT_EQ(keyWritesRunning, 3u) << "the modem is on before the loop runs";
    EXPECT_GE((key[2].ns - key[1].ns) / 1000000, 500);
    EXPECT_GE((key[5].ns - key[4].ns) / 1000000, 2600);
    EXPECT_EQ(gpiodouble::writes().back().ns, key[5].ns);
    // The power-off starts within 2 s of the signal (the key press itself
    // then takes what the modem needs).
    const auto stopNs = std::chrono::duration_cast<std::chrono::nanoseconds>(stop.time_since_epoch()).count();
    EXPECT_LT((key[3].ns - stopNs) / 1000000, 2000);
}
