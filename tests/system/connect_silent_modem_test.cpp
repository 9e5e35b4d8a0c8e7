// sandbox: --net --tmpfs /sys/class --tmpfs /etc/udhcpc --preload @BIN@/tests/peers/i2c/libi2c-double.so
// tarvex-connect against a modem that stops answering: its control service
// silent, every other service silent, or every client refused. Each query
// then waits out its time-out, yet the loop keeps making passes, the panel
// keeps drawing and blinking, and a stop in the middle of a wait still ends
// the program within 2 s.
#include <signal.h>

#include <thread>

#include <gtest/gtest.h>

#include "connect_lab.h"
#include "i2c_double_state.h"
#include "tarvex/shared_records.h"
#include "wait_until.h"

using namespace connectlab;
using testsupport::FakeQmiModem;

namespace {

const nlohmann::json kSims = {{"registration", 1},
                              {"connection", 2},
                              {"sims", {{{"state", 1}, {"upin", 0}}, {{"state", 1}, {"upin", 0}}}}};

struct SilentCase {
    const char* name;
    nlohmann::json change;  // merged into the scenario
};

void PrintTo(const SilentCase& c, std::ostream* out)
{
    *out << c.name;
}

class ConnectSilentModem : public PanelBench, public ::testing::WithParamInterface<SilentCase> {};

long frames()
{
    testsupport::dumpI2cState();
    const auto screen = testsupport::readI2cState(0, 0x3c);
    const auto it = screen.fields.find("frames");
    return it == screen.fields.end() ? 0 : std::stol(it->second);
}

}  // namespace

TEST_P(ConnectSilentModem, LoopGoesOnPanelUpdatesAndAStopEndsAWait)
{
    writeSettings(0, 0);
    nlohmann::json scenario = kSims;
    scenario.merge_patch(GetParam().change);
    FakeQmiModem modem(scenario);
    Network net;
    Program program(modem.devicePath());

    // The first pass ends despite the modem, and later passes open the
    // device again and again.
    ASSERT_TRUE(program.waitFor("Power SIM is disabled", 40s));
    const size_t firstPass = modem.requests().size();
    ASSERT_TRUE(testsupport::waitUntil([&] { return modem.requests().size() >= firstPass + 3; }, 40s));

    // The panel draws every pass and blinks the client's binding pattern
    // while the loop waits on the modem.
    tarvex::SharedExternalModule::updateState(4, 1);
    const long before = frames();
    EXPECT_TRUE(testsupport::waitUntil([&] { return frames() - before >= 5; }, 3s));

    // Stop just after a request, while its query waits for the answer.
    const size_t sent = modem.requests().size();
    ASSERT_TRUE(testsupport::waitUntil([&] { return modem.requests().size() > sent; }, 40s));
    std::this_thread::sleep_for(300ms);
    const auto stop = std::chrono::steady_clock::now();
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(2s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - stop, 2s);
    ASSERT_FALSE(program.lines().empty());
    EXPECT_NE(program.lines().back().find("Modem power pin not assigned"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Modems, ConnectSilentModem,
    ::testing::Values(SilentCase{"ControlServiceSilent", {{"silent", {"CTL"}}}},
                      SilentCase{"EveryServiceSilent", {{"silent", {"*"}}}},
                      SilentCase{"EveryClientRefused", {{"refuse", {"DMS", "NAS", "WDS", "UIM"}}}}),
    [](const auto& info) { return std::string(info.param.name); });
