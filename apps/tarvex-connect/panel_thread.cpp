/*
 * Drives the status panel. Panel's constructor builds the bus, LED, screen and SIM module
 * controls, waits a second, then seeds the shared record and the countdown. Each pass() reads the
 * shared record, turns elapsed time into the countdown and SIM power, reads which slots hold
 * cards, chooses and writes the selected slot, and draws the screen and LED. All devices live in
 * Devices behind m_devices, so they are released together, in the order its destructor fixes,
 * however the Panel ends. panel_thread runs a pass every 100 ms until the global run flag drops.
 */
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
    // state takes the same None value as state_source, so until a program publishes a source,
    // show_led_state leaves the LED alone.
    record.state = static_cast<uint8_t>(tarvex::StateSource::None);
    record.selected_sim = settings.selected_sim;
    record.timeout = settings.timeout;
    return record;
}

double shown_sinr(const QMIDeviceCtl::SignalStrength& strength, const QMIDeviceCtl::SignalInfo& info)
{
    // Later sources win: LTE SNR over HDR SINR, over the TDMA extended SINR, over the strength
    // reading. With none of them the screen shows -120.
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
        // The connection flag and modem readings are read together under the shared lock, so the
        // label, strength and SINR shown come from one state of the data.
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

struct Panel::Devices {
    using Clock = std::chrono::steady_clock;

    std::unique_ptr<tarvex::i2c::Manager> manager;
    std::unique_ptr<RGBLedI2C> leds;
    std::shared_ptr<RGBLedI2C::CtlI> led;
    std::unique_ptr<tarvex::i2c::Ssd1306CtlI> screen;
    tarvex::i2c::ExternalModuleSIMCtlI module{0x01, 0x20, 0x21};
    ExternalModuleSettings settings;
    uint64_t timeout = 0;
    tarvex::ExternalModuleData initial{};
    Clock::time_point start;
    SlotPreference preference;

    ~Devices()
    {
        // Screen, LED controller, LED bus, manager: the last reference to a
        // real LED driver switches the LED off.
        screen.reset();
        led.reset();
        leds.reset();
        manager.reset();
    }
};

Panel::Panel() : m_devices(std::make_unique<Devices>())
{
    Devices& d = *m_devices;
    const std::string& bus = tarvex::Globals::m_board_config.i2c_bus;
    d.manager = std::make_unique<tarvex::i2c::Manager>(bus);
    d.manager->makeCtl(tarvex::i2c::CtlType::DISPLAY);
    d.manager->makeCtl(tarvex::i2c::CtlType::EXTERNAL);
    d.leds = std::make_unique<RGBLedI2C>(bus);
    d.led = d.leds->make_ctl();
    d.screen = std::make_unique<tarvex::i2c::Ssd1306CtlI>(make_status_screen());
    d.module.setSwVersion(tarvex::FirmwareVersion{kFirmwareVersion});

    pause_while_running(1000);
    // Stopped during the start delay: the screen and the shared record are
    // left alone, the devices are released as after any stop.
    if (!running())
        return;
    d.screen->uiInit();

    d.settings = tarvex::Globals::m_parameters.externalModuleSettings();
    d.timeout = effective_sim_timeout(d.settings);
    d.initial = initial_record(d.settings);
    // The countdown starts at the full timeout and the clock starts here, so pass() counts elapsed
    // seconds from the end of setup.
    UplinkState::countdown = d.timeout;
    d.start = Devices::Clock::now();
    tarvex::SharedExternalModule::write(d.initial);
    tarvex::SharedExternalModule::updateStateStr("Initialization...");
    tarvex::SharedExternalModule::updateStatusStr("");

    // at() checks now that both preferred slots exist in the map; select_slots looks them up the
    // same way on every pass.
    UplinkState::sims.at(d.preference.first);
    UplinkState::sims.at(d.preference.second);
}

Panel::~Panel() = default;

void Panel::pass()
{
    Devices& d = *m_devices;
    tarvex::ExternalModuleData record = d.initial;
    tarvex::SharedExternalModule::read(record);

    // Whole seconds, truncated: 2.7 s after the start gives 2.
    const int64_t elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Devices::Clock::now() - d.start).count() / 1000000000;
    const SimPowerDecision decision = decide_sim_power(record.selected_sim, elapsed, d.timeout);
    UplinkState::countdown = decision.countdown;
    if (decision.set_power)
        UplinkState::sim_power = true;
    // A nonzero RC channel override sets SIM power from the record on every pass, after the
    // timeout decision and over it.
    if (d.settings.rc_channel_override != 0)
        UplinkState::sim_power = record.power_sim_enable != 0;

    // Order matters: the inserted flags are read before the selection uses them, and the selection
    // reaches the module before the screen shows it.
    d.module.getSimInserted(UplinkState::sims);
    // The no-data flag is cleared in the shared record once seen, so one flag causes one
    // preference swap.
    if (select_slots(UplinkState::sims, record, UplinkState::sim_power, d.preference))
        tarvex::SharedExternalModule::updateNoData(0);
    d.module.setSimSelected(UplinkState::sims);

    refresh_panel(*d.screen, record);
    show_led_state(d.led, record.state_source, record.state);
}

void panel_thread()
{
    Panel panel;
    // handle_stop_signal lowers this flag. The pass under way finishes, and the Panel is destroyed
    // on leaving the loop.
    while (tarvex::Globals::m_threads_started.load()) {
        panel.pass();
        whole_sleep_ms(100);
    }
}

}  // namespace uplink
