#include "panel_thread.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "modem_ops.h"
#include "panel_logic.h"
#include "status_screen.h"
#include "tarvex/globals.h"
#include "tarvex/i2c_manager.h"
#include "tarvex/rgb_led.h"
#include "uplink_state.h"

namespace uplink {

namespace {

tarvex::ExternalModuleData initial_record(const ExternalModuleSettings& settings)
{
    tarvex::ExternalModuleData record{};
    record.state_source = static_cast<uint8_t>(tarvex::StateSource::None);
    record.state = static_cast<uint8_t>(tarvex::StateSource::None);
    record.selected_sim = settings.selected_sim;
    record.timeout = settings.timeout;
    return record;
}

double shown_sinr(const QMIDeviceCtl::SignalStrength& strength, const QMIDeviceCtl::SignalInfo& info)
{
    double sinr = strength.sinr ? *strength.sinr : -120.0;
    if (info.tdma && info.tdma->extSinr)
        sinr = static_cast<double>(*info.tdma->extSinr);
    if (info.hdr)
        sinr = info.hdr->sinr;
    if (info.lte)
        sinr = info.lte->snr;
    return sinr;
}

}  // namespace

void refresh_panel(tarvex::i2c::Ssd1306CtlI& screen, const tarvex::ExternalModuleData& record)
{
    for (const auto& [slot, state] : UplinkState::sims) {
        screen.setSimInserted(slot, state.inserted);
        screen.setSimSelected(slot, state.selected);
    }
    // A text without its NUL ends at its field's end, never past the record.
    screen.updateStateInfo(record.state_str, sizeof record.state_str);
    screen.updateStatusInfo(record.status_str, sizeof record.status_str);
    screen.updateIdInfo(record.id_str, sizeof record.id_str);
    screen.updateNetworkRxTx(record.data_network);
    screen.updateFcRxTx(record.data_fc);
    screen.updateCountdown(UplinkState::countdown);
    {
        std::shared_lock guard(UplinkState::lock);
        const NetworkInfo::Type type =
            UplinkState::connected ? network_type_for_radio(static_cast<unsigned>(UplinkState::modem_info.radioInterface))
                                   : NetworkInfo::NONE;
        screen.updateNetworkInfo(type);
        screen.updateRtti(UplinkState::modem_info.strength);
        screen.updateSinr(shown_sinr(UplinkState::modem_info, UplinkState::signal_info));
    }
    screen.uiRedraw();
}

void panel_thread()
{
    using Clock = std::chrono::steady_clock;
    auto manager = std::make_unique<tarvex::i2c::Manager>(tarvex::Globals::m_board_config.i2c_bus);
    manager->makeCtl(tarvex::i2c::CtlType::DISPLAY);
    manager->makeCtl(tarvex::i2c::CtlType::EXTERNAL);
    auto leds = std::make_unique<RGBLedI2C>(tarvex::Globals::m_board_config.i2c_bus);
    std::shared_ptr<RGBLedI2C::CtlI> led = leds->make_ctl();
    auto screen = std::make_unique<tarvex::i2c::Ssd1306CtlI>(make_status_screen());
    const tarvex::i2c::ExternalModuleSIMCtlI module(0x01, 0x20, 0x21);
    module.setSwVersion(tarvex::FirmwareVersion{kFirmwareVersion});

    pause_while_running(1000);
    screen->uiInit();

    const ExternalModuleSettings settings = tarvex::Globals::m_parameters.externalModuleSettings();
    const uint64_t timeout = effective_sim_timeout(settings);
    const tarvex::ExternalModuleData initial = initial_record(settings);
    UplinkState::countdown = timeout;
    const Clock::time_point start = Clock::now();
    tarvex::SharedExternalModule::write(initial);
    tarvex::SharedExternalModule::updateStateStr("Initialization...");
    tarvex::SharedExternalModule::updateStatusStr("");

    SlotPreference preference;
    UplinkState::sims.at(preference.first);
    UplinkState::sims.at(preference.second);

    while (tarvex::Globals::m_threads_started.load()) {
        tarvex::ExternalModuleData record = initial;
        tarvex::SharedExternalModule::read(record);

        const int64_t elapsed =
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count() / 1000000000;
        const SimPowerDecision decision = decide_sim_power(record.selected_sim, elapsed, timeout);
        UplinkState::countdown = decision.countdown;
        if (decision.set_power)
            UplinkState::sim_power = true;
        if (settings.rc_channel_override != 0)
            UplinkState::sim_power = record.power_sim_enable != 0;

        module.getSimInserted(UplinkState::sims);
        if (select_slots(UplinkState::sims, record, UplinkState::sim_power, preference))
            tarvex::SharedExternalModule::updateNoData(0);
        module.setSimSelected(UplinkState::sims);

        refresh_panel(*screen, record);
        show_led_state(led, record.state_source, record.state);
        whole_sleep_ms(100);
    }

    screen.reset();
    led.reset();
    leds.reset();
    manager.reset();
}

}  // namespace uplink
