#pragma once
// The status panel thread: every 100 ms it reads the shared record, decides
// SIM power and the selected slot, writes the selection to the SIM module,
// redraws the screen and sets the LED of the program that publishes a state.

#include <memory>

#include "tarvex/oled_screen.h"
#include "tarvex/shared_records.h"

namespace uplink {

// The system's firmware version, sent to the SIM module at start.
inline constexpr uint32_t kFirmwareVersion = 0x10901;

void panel_thread();

// The panel's devices and decisions; one pass() is one 100-ms step.
class Panel {
public:
    // Opens the bus, finds the devices, sends the SIM module the version,
    // pauses 1 s, prepares the screen and writes the initial record.
    Panel();
    ~Panel();
    Panel(const Panel&) = delete;
    Panel& operator=(const Panel&) = delete;

    void pass();

private:
    struct Devices;
    std::unique_ptr<Devices> m_devices;
};

// Pushes one pass's values to the screen and redraws it.
void refresh_panel(tarvex::i2c::Ssd1306CtlI& screen, const tarvex::ExternalModuleData& record);

}  // namespace uplink
