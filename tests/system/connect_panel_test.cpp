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

using ConnectPanel = PanelBench;

// The LED's colour writes (registers 31, 32, 33 in one burst) with the time
// of the burst's first write.
struct LedColour {
    std::string rgb;
    double atMs;
};

std::vector<LedColour> ledColours()
{
    testsupport::dumpI2cState();
    std::vector<LedColour> seen;
    const auto led = testsupport::readI2cState(0, 0x45);
    for (size_t i = 0; i + 2 < led.writes.size(); ++i)
        if (led.writes[i].rfind("31: ", 0) == 0 && led.writes[i + 1].rfind("32: ", 0) == 0 &&
            led.writes[i + 2].rfind("33: ", 0) == 0)
            seen.push_back({led.writes[i].substr(4) + led.writes[i + 1].substr(4) + led.writes[i + 2].substr(4),
                            led.writeTimesMs[i]});
    return seen;
}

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
    // The flight-link client's texts as the pilot reads them, once typed out.
    tarvex::SharedExternalModule::updateStateStr("Connected");
    tarvex::SharedExternalModule::updateStatusStr("Streaming");
    tarvex::SharedExternalModule::updateIdStr("A7F3");
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(compareScreen("client"), "");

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

TEST_F(ConnectPanel, LedPatternsFollowTheClientAndTheUpdaterEveryPass)
{
    writeSettings(0, 0);
    FakeQmiModem modem(kTwoSims);
    Network net;
    Program program(modem.devicePath());
    ASSERT_TRUE(program.waitFor("Power SIM is disabled"));
    tarvex::ExternalModuleData record{};
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return tarvex::SharedExternalModule::read(record) == 0 && record.state_str[0] == 'I'; }, 15s));

    struct Case {
        int source, state;
        std::string a, b;  // the colours that alternate (equal: steady)
    };
    const Case cases[] = {
        {4, 1, "0f000f", "000000"},  // client binding: (15, 0, 15) and off
        {1, 1, "0f0000", "00000f"},  // updater checking: red and blue
        {4, 4, "0f0f0f", "000000"},  // client reset: (15, 15, 15) and off
        {1, 0, "000f00", "000f00"},  // updater done: steady green
        {4, 3, "00000f", "00000f"},  // client connected: steady blue
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("source " + std::to_string(c.source) + " state " + std::to_string(c.state));
        tarvex::SharedExternalModule::updateState(static_cast<uint8_t>(c.source), static_cast<uint8_t>(c.state));
        // Let a pass take the new state, then watch eight more.
        const auto settled = ledColours();
        ASSERT_FALSE(settled.empty());
        const double from = settled.back().atMs + 150.0;
        std::vector<LedColour> run;
        ASSERT_TRUE(testsupport::waitUntil(
            [&] {
                run.clear();
                for (const auto& colour : ledColours())
                    if (colour.atMs > from)
                        run.push_back(colour);
                return run.size() >= 8;
            },
            10s));
        std::string pattern;
        for (size_t i = 0; i < run.size(); ++i) {
            pattern += run[i].rgb + " ";
            EXPECT_TRUE(run[i].rgb == c.a || run[i].rgb == c.b) << run[i].rgb;
            if (i > 0) {
                if (c.a != c.b) {
                    EXPECT_NE(run[i].rgb, run[i - 1].rgb) << "at " << i;
                }
                // One colour per pass, every 100 ms (loose: the machine is shared).
                const double gap = run[i].atMs - run[i - 1].atMs;
                EXPECT_GT(gap, 60.0) << "at " << i;
                EXPECT_LT(gap, 500.0) << "at " << i;
            }
        }
        const double mean = (run.back().atMs - run.front().atMs) / static_cast<double>(run.size() - 1);
        EXPECT_GT(mean, 90.0) << pattern;
        EXPECT_LT(mean, 300.0) << pattern;
    }

    // Another program's state (none): the LED keeps its last colour.
    tarvex::SharedExternalModule::updateState(254, 254);
    std::this_thread::sleep_for(300ms);
    const size_t quiet = ledColours().size();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(ledColours().size(), quiet);
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(3s), 0);
}
