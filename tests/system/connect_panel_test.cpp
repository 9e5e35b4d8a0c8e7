// sandbox: --net --tmpfs /sys/class --tmpfs /etc/udhcpc --preload @BIN@/tests/peers/i2c/libi2c-double.so
// tarvex-connect's status panel as the SIM module, the LED and the other
// programs (through the shared record) see it.
#include <signal.h>

#include <thread>

#include <gtest/gtest.h>

#include "child_process.h"
#include "connect_lab.h"
#include "i2c_double_state.h"
#include "tarvex/shared_records.h"
#include "wait_until.h"

using namespace connectlab;
using testsupport::FakeQmiModem;

namespace {

const nlohmann::json kTwoSims = {{"registration", 0},
                                 {"sims", {{{"state", 1}, {"upin", 0}}, {{"state", 1}, {"upin", 0}}}}};

int selectedRegister()
{
    testsupport::dumpI2cState();
    const auto sim = testsupport::readI2cState(0, 0x3b);
    const auto it = sim.regs.find(0x21);
    return it == sim.regs.end() ? -1 : it->second;
}

using ConnectPanel = PanelBench;

}  // namespace

TEST_F(ConnectPanel, ForcedSlotWaitsForItsCountdownThenIsSelectedAndPowered)
{
    writeSettings(2, 6);
    FakeQmiModem modem(kTwoSims);
    Network net;
    Program program(modem.devicePath());
    ASSERT_TRUE(program.waitFor("Power SIM is disabled"));
    // During the countdown nothing is selected and the SIMs stay off.
    ASSERT_TRUE(testsupport::waitUntil([] { return selectedRegister() == 0; }, 5s));
    EXPECT_TRUE(modem.requests("UIM.PowerOnSim").empty());
    ASSERT_TRUE(testsupport::waitUntil([] { return selectedRegister() == 0x02; }, 10s));
    ASSERT_TRUE(testsupport::waitUntil([&] { return !modem.requests("UIM.PowerOnSim").empty(); }, 15s));
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(3s), 0);
}

TEST_F(ConnectPanel, NegativeTimeoutSelectsTheForcedSlotAtOnceAndKeepsTheSetting)
{
    writeSettings(2, -1);
    const std::string stored = testsupport::readFile("/opt/tarvex/params.json");
    FakeQmiModem modem(kTwoSims);
    Network net;
    Program program(modem.devicePath());
    // A timeout read back as 2^64 - 1 would keep the slot off for ever.
    ASSERT_TRUE(testsupport::waitUntil([] { return selectedRegister() == 0x02; }, 15s));
    ASSERT_TRUE(testsupport::waitUntil([&] { return !modem.requests("UIM.PowerOnSim").empty(); }, 15s));
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(3s), 0);
    EXPECT_EQ(testsupport::readFile("/opt/tarvex/params.json"), stored);
}

TEST_F(ConnectPanel, NoDataFlagSwapsTheSlotAndIsClearedAndInsertedCardsFollowTheModule)
{
    writeSettings(0, 0);
    FakeQmiModem modem(kTwoSims);
    Network net;
    Program program(modem.devicePath());
    ASSERT_TRUE(testsupport::waitUntil([] { return selectedRegister() == 0x01; }, 15s));
    // Once "Initialization..." is typed out: both SIMs, slot 1 selected, no
    // network ("---"), no signal.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(compareScreen("startup"), "");

    // The flight-link client gives up on the server: the other slot.
    tarvex::SharedExternalModule::updateNoData(1);
    ASSERT_TRUE(testsupport::waitUntil([] { return selectedRegister() == 0x02; }, 3s));
    tarvex::ExternalModuleData record{};
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return tarvex::SharedExternalModule::read(record) == 0 && record.no_data == 0; }, 2s));

    // Slot 2's card is pulled: slot 1 is the one inserted.
    testsupport::setI2cInputs(0, 0x3b, {{0x20, 0x01}});
    ASSERT_TRUE(testsupport::waitUntil([] { return selectedRegister() == 0x01; }, 3s));
    program.signal(SIGINT);
    EXPECT_EQ(program.wait(3s), 0);
}

TEST_F(ConnectPanel, LedFollowsTheClientAndTheUpdater)
{
    writeSettings(0, 0);
    FakeQmiModem modem(kTwoSims);
    Network net;
    Program program(modem.devicePath());
    ASSERT_TRUE(program.waitFor("Power SIM is disabled"));
    tarvex::ExternalModuleData record{};
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return tarvex::SharedExternalModule::read(record) == 0 && record.state_str[0] == 'I'; }, 15s));

    auto colours = [] {
        testsupport::dumpI2cState();
        std::vector<std::string> seen;
        const auto led = testsupport::readI2cState(0, 0x45);
        for (size_t i = 0; i + 2 < led.writes.size(); ++i)
            if (led.writes[i].rfind("31: ", 0) == 0 && led.writes[i + 1].rfind("32: ", 0) == 0 &&
                led.writes[i + 2].rfind("33: ", 0) == 0)
                seen.push_back(led.writes[i].substr(4) + led.writes[i + 1].substr(4) + led.writes[i + 2].substr(4));
        return seen;
    };
    // Client binding: (15, 0, 15) and off, alternating pass by pass.
    const size_t before = colours().size();
    tarvex::SharedExternalModule::updateState(4, 1);
    std::vector<std::string> seen;
    ASSERT_TRUE(testsupport::waitUntil([&] { return (seen = colours()).size() >= before + 7; }, 10s));
    for (size_t i = seen.size() - 6; i + 1 < seen.size(); ++i) {
        EXPECT_NE(seen[i], seen[i + 1]);
        EXPECT_TRUE(seen[i] == "0f000f" || seen[i] == "000000") << seen[i];
    }
    // Updater done: steady green at the driver's "on" level.
    const size_t blinking = colours().size();
    tarvex::SharedExternalModule::updateState(1, 0);
    ASSERT_TRUE(testsupport::waitUntil([&] { return (seen = colours()).size() >= blinking + 3; }, 10s));
    EXPECT_EQ(seen.back(), "000f00");
    EXPECT_EQ(seen[seen.size() - 2], "000f00");
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(3s), 0);
}
