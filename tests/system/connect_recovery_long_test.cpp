// sandbox: --net --tmpfs /sys/class --tmpfs /etc/udhcpc --preload @BIN@/tests/peers/i2c/libi2c-double.so
// tarvex-connect over minutes: the autoconnect recovery back-off while the
// modem stays unregistered, and a connection that drops and comes back.
#include <signal.h>

#include <thread>

#include <gtest/gtest.h>

#include "connect_lab.h"
#include "i2c_double_state.h"

using namespace connectlab;
using testsupport::FakeQmiModem;

namespace {

const nlohmann::json kSims = {{"sims", {{{"state", 1}, {"upin", 0}}}}};

class ConnectLong : public ::testing::Test {
protected:
    void SetUp() override
    {
        testsupport::useI2cBuses(kPanelBuses);
        writeSettings(0, 0);
    }
};

}  // namespace

TEST_F(ConnectLong, RecoveryChecksBackOffWhileUnregistered)
{
    nlohmann::json scenario = kSims;
    scenario["registration"] = 0;
    FakeQmiModem modem(scenario);
    Network net;
    const auto start = std::chrono::steady_clock::now();
    Program program(modem.devicePath());
    // While unregistered only the recovery checks ask for the autoconnect
    // setting: note when each one comes. (The first pass finds SIM power
    // still off and makes no check.) Six checks: the back-off doubles to 80 s
    // and stays there.
    std::vector<double> at;
    size_t seen = 0;
    while (at.size() < 6 && std::chrono::steady_clock::now() - start < 330s) {
        const size_t n = modem.requests("WDS.GetAutoconnectSettings").size();
        if (n > seen) {
            seen = n;
            at.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        std::this_thread::sleep_for(100ms);
    }
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(4s), 0);
    std::string times;
    for (double t : at)
        times += std::to_string(t) + " ";
    std::string tail;
    const auto& lines = program.lines();
    for (size_t i = lines.size() > 60 ? lines.size() - 60 : 0; i < lines.size(); ++i)
        tail += lines[i] + "\n";
    ASSERT_EQ(at.size(), 6u) << times << "\n" << tail;
    // The first after more than 5 s, then after more than 10, 20, 40, 80 and
    // again 80 s; a pass takes some seconds, so each check comes at most one
    // pass (about 8 s) late.
    EXPECT_GT(at[0], 5.0) << times;
    const double backoff[] = {10, 20, 40, 80, 80};
    for (int i = 0; i < 5; ++i) {
        const double gap = at[i + 1] - at[i];
        EXPECT_GT(gap, backoff[i] - 1.0) << "check " << i + 1 << ": " << times;
        EXPECT_LT(gap, backoff[i] + 10.0) << "check " << i + 1 << ": " << times;
    }
}

TEST_F(ConnectLong, DroppedConnectionTakesANewLeaseWhenItComesBack)
{
    nlohmann::json scenario = kSims;
    scenario["registration"] = 1;
    scenario["connection"] = 2;
    FakeQmiModem modem(scenario);
    Network net;
    net.startDhcp({"10.64.0.53"});
    Program program(modem.devicePath());
    ASSERT_TRUE(program.waitFor("acquired dhcp successful", 30s));

    scenario["connection"] = 1;
    modem.setScenario(scenario);
    ASSERT_TRUE(program.waitFor("Connection status: 'DISCONNECTED'", 40s));
    scenario["connection"] = 2;
    modem.setScenario(scenario);
    ASSERT_TRUE(program.waitFor("acquired dhcp successful", 60s));
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(6s), 0);
    EXPECT_EQ(program.count("command: udhcpc"), 2);
    EXPECT_GE(modem.requests("WDS.SetAutoconnectSettings").size(), 1u);
}
