// sandbox: --preload @BIN@/tests/peers/i2c/libi2c-double.so
// The external dual-SIM module's registers, through the I2C double.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "i2c_double_state.h"
#include "tarvex/external_sim_module.h"

using namespace testsupport;
using tarvex::i2c::ExternalModuleSIMCtlI;
using SimMap = ExternalModuleSIMCtlI::SimMap;

namespace {

// Bus and address of the sim device in the double's bus spec set up below, whose register 0x20
// starts at 00.
constexpr int kBus = 1, kAddr = 0x3B;

class ExternalSim : public testing::Test {
protected:
    void SetUp() override { useI2cBuses("1:3b=sim/20=00"); }
    // The module reaches the bus through a static instance made by instance(bus, addr). Resetting
    // it after each test keeps one test's instance from reaching the next, and the first test
    // relies on that.
    void TearDown() override { ExternalModuleSIMCtlI::reset(); }

    // The writes and inputs below show the role of each register: 0x01 takes the firmware version,
    // 0x20 is read for inserted slots, and 0x21 is written with the selected slots.
    ExternalModuleSIMCtlI module{0x01, 0x20, 0x21};
};

// Without a call to instance(), every operation returns -1, leaves the map as it was and makes no
// bus attempt.
TEST_F(ExternalSim, WithoutModuleEveryOperationFailsAndTouchesNothing)
{
    SimMap sims{{1, {true, true}}, {2, {false, true}}};
    const SimMap before = sims;
    EXPECT_EQ(module.setSwVersion({0x10901}), -1);
    EXPECT_EQ(module.getSimInserted(sims), -1);
    EXPECT_EQ(module.setSimSelected(sims), -1);
    EXPECT_EQ(sims.at(1).inserted, before.at(1).inserted);
    EXPECT_EQ(sims.at(2).inserted, before.at(2).inserted);
    EXPECT_EQ(readI2cState(kBus, kAddr).attempts, 0);
}

TEST_F(ExternalSim, WritesTheFirmwareVersionLeastSignificantByteFirst)
{
    ExternalModuleSIMCtlI::instance(kBus, kAddr);
    EXPECT_EQ(module.setSwVersion({0x10901}), 0);
    EXPECT_EQ(module.setSwVersion({0xA1B2C3D4}), 0);
    // After a first byte 02, the four bytes of the value follow least significant first: 0x10901
    // gives 01 09 01 00 and 0xA1B2C3D4 gives d4 c3 b2 a1.
    EXPECT_EQ(readI2cState(kBus, kAddr).writes,
              (std::vector<std::string>{"01: 02 01 09 01 00", "01: 02 d4 c3 b2 a1"}));
}

TEST_F(ExternalSim, ReadsInsertedSlotsFromTheModule)
{
    ExternalModuleSIMCtlI::instance(kBus, kAddr);
    struct Case {
        int byte;
        bool slot1, slot2;
    } const cases[] = {{0x00, false, false}, {0x01, true, false}, {0x02, false, true}, {0x03, true, true},
                       {0xFC, false, false}};
    for (const auto& c : cases) {
        setI2cInputs(kBus, kAddr, {{0x20, c.byte}});
        SimMap sims{{1, {}}, {2, {}}};
        // A successful read returns 1, not the 0 returned by the two setters.
        EXPECT_EQ(module.getSimInserted(sims), 1) << c.byte;
        EXPECT_EQ(sims.at(1).inserted, c.slot1) << c.byte;
        EXPECT_EQ(sims.at(2).inserted, c.slot2) << c.byte;
        EXPECT_EQ(sims.size(), 2u) << "entries are neither added nor removed";
    }
}

TEST_F(ExternalSim, WritesSelectedSlotsAsBits)
{
    ExternalModuleSIMCtlI::instance(kBus, kAddr);
    struct Case {
        SimMap sims;
        const char* written;
    } const cases[] = {
        {{{1, {true, true}}, {2, {true, true}}}, "21: 03"},
        {{{1, {true, false}}, {2, {true, true}}}, "21: 02"},
        {{{1, {false, false}}, {2, {false, false}}}, "21: 00"},
        {{}, "21: 00"},
        {{{8, {false, true}}}, "21: 80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(module.setSimSelected(c.sims), 0);
        EXPECT_EQ(readI2cState(kBus, kAddr).writes.back(), c.written);
    }
}

TEST_F(ExternalSim, SlotsOutsideOneToEightHaveNoBit)
{
    // Shifting by slot - 1 would be undefined for 0 and negative slots and
    // for 33 and beyond, and would land outside the byte from 9 on.
    ExternalModuleSIMCtlI::instance(kBus, kAddr);
    setI2cInputs(kBus, kAddr, {{0x20, 0xFF}});
    // Register 0x20 reads 0xFF, yet only slot 2 becomes inserted. The out-of-range slots are set
    // false even though they started true, and their selections do not reach the written byte.
    SimMap sims{{0, {true, true}}, {-1, {true, true}}, {9, {true, true}}, {33, {true, true}}, {2, {false, false}}};
    EXPECT_EQ(module.getSimInserted(sims), 1);
    for (int slot : {0, -1, 9, 33})
        EXPECT_FALSE(sims.at(slot).inserted) << slot;
    EXPECT_TRUE(sims.at(2).inserted);

    EXPECT_EQ(module.setSimSelected(sims), 0);
    EXPECT_EQ(readI2cState(kBus, kAddr).writes.back(), "21: 00");
}

TEST_F(ExternalSim, FailedReadMarksEverySlotEmpty)
{
    useI2cBuses("1:3b=sim/20=03/fail=0");
    ExternalModuleSIMCtlI::instance(kBus, kAddr);
    SimMap sims{{1, {true, false}}, {2, {true, false}}};
    // With the failure set in the spec, the read returns a negative value and clears every slot's
    // inserted flag, even though the register holds 03.
    module.setSimSelected(sims);  // the first write fails and the module stays silent
    EXPECT_LT(module.getSimInserted(sims), 0);
    EXPECT_FALSE(sims.at(1).inserted);
    EXPECT_FALSE(sims.at(2).inserted);
}

}  // namespace
