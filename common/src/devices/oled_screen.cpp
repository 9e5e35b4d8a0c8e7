/*
 * Holds the status screen's widgets and the single process-wide display device they draw to.
 * instance(bus, address) creates the device once and initialises the display kit. The update
 * methods only change widget state. uiRedraw draws every widget into the kit's buffer and then
 * sends the frame, and sending is skipped while no device exists.
 */
#include "tarvex/oled_screen.h"

#include <cstdio>

namespace tarvex::i2c {

// s_device is defined with the library's other process-wide objects, which
// fixes when it is destroyed.

Ssd1306CtlI::Ssd1306CtlI(SimMap sims, Data network_rxtx, NetworkInfo network_type, SignalRatio signal, Bitmap icon,
                         Data fc_rxtx, std::array<Text, kTextCount> texts)
    : m_sims(std::move(sims)),
      m_network_rxtx(network_rxtx),
      m_network_type(std::move(network_type)),
      m_signal(signal),
      m_icon(icon),
      m_fc_rxtx(fc_rxtx),
      m_texts(std::move(texts))
{
}

Ctl* Ssd1306CtlI::instance(int bus, int address)
{
    // The device is stored before ssd1306_Init runs because the kit's port layer sends its
    // commands through instance(). Later calls ignore bus and address and return the existing
    // device; after reset the next call creates and initialises it again.
    if (!s_device) {
        s_device = std::make_unique<Ctl>(bus, address);
        ssd1306_Init();
    }
    return s_device.get();
}

Ctl* Ssd1306CtlI::instance()
{
    return s_device.get();
}

void Ssd1306CtlI::reset()
{
    s_device.reset();
}

void Ssd1306CtlI::setSimInserted(int slot, bool inserted)
{
    // A slot the map does not hold is ignored, as in setSimSelected.
    if (auto it = m_sims.find(slot); it != m_sims.end())
        it->second.setInserted(inserted);
}

void Ssd1306CtlI::setSimSelected(int slot, bool selected)
{
    if (auto it = m_sims.find(slot); it != m_sims.end())
        it->second.setSelected(selected);
}

void Ssd1306CtlI::updateStateInfo(const char* text, std::size_t max_len)
{
    m_texts[kState].setText(text, max_len);
}

void Ssd1306CtlI::updateStatusInfo(const char* text, std::size_t max_len)
{
    m_texts[kStatus].setText(text, max_len);
}

void Ssd1306CtlI::updateIdInfo(const char* text, std::size_t max_len)
{
    m_texts[kId].setText(text, max_len);
}

void Ssd1306CtlI::updateNetworkInfo(NetworkInfo::Type type)
{
    m_network_type.setType(type);
}

void Ssd1306CtlI::updateRtti(int8_t dbm)
{
    // Each dBm above -100 adds five, and the level rounds to the nearest hundred. For example, -70
    // dBm gives 150 and (150 + 50) / 100 = level 2, while 0 dBm gives 500 and level 5. From 10 dBm
    // up the level is 5 and the text stays blank; the number is shown only for -127..0.
    const int scaled = (dbm + 100) * 5;
    char text[5] = "";
    if (scaled > 549) {
        m_signal.setLevel(5);
    } else {
        // Integer division truncates toward zero, so anything weaker than
        // -100 dBm still reads as level 0.
        m_signal.setLevel(static_cast<uint8_t>((scaled + 50) / 100));
        if (dbm >= -127 && dbm <= 0)
            std::snprintf(text, sizeof text, "%d", dbm);
    }
    m_texts[kRssi].setText(text);
}

void Ssd1306CtlI::updateSinr(double sinr)
{
    char text[6] = "";
    // Values outside -100..100 leave the field blank.
    if (sinr >= -100.0 && sinr <= 100.0)
        std::snprintf(text, sizeof text, "%.1f", sinr);
    m_texts[kSinr].setText(text);
}

void Ssd1306CtlI::updateCountdown(uint64_t seconds)
{
    char text[8] = "";
    // Zero shows a blank field, and anything above kCountdownMax shows kCountdownOverflow instead
    // of the number.
    if (seconds > kCountdownMax)
        std::snprintf(text, sizeof text, "%s", kCountdownOverflow);
    else if (seconds > 0)
        std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(seconds));
    m_texts[kCountdown].setText(text);
}

void Ssd1306CtlI::updateNetworkRxTx(uint8_t bits)
{
    m_network_rxtx.setRxTx(bits);
}

void Ssd1306CtlI::updateFcRxTx(uint8_t bits)
{
    m_fc_rxtx.setRxTx(bits);
}

void Ssd1306CtlI::uiInit()
{
    // Slot 1 is pinned to the right edge at SSD1306_WIDTH minus its own width, and slot 2 to the
    // top left corner.
    SimCardExt& right = m_sims[1];
    right.moveTo(static_cast<uint8_t>(SSD1306_WIDTH - right.width()), 0);
    m_sims[2].moveTo(0, 0);
    m_network_rxtx.setRxTx(0);
    m_fc_rxtx.setRxTx(0);
    m_texts[0].setText("STATUS:");
    m_texts[1].setText("                    ");
    m_texts[2].setText("                    ");
    m_texts[3].setText("      ");
    m_texts[4].setText("    ");
    m_texts[5].setText("     ");
    m_texts[6].setText("      ");
}

void Ssd1306CtlI::uiRedraw()
{
    for (const auto& [slot, sim] : m_sims)
        sim.draw();
    m_network_rxtx.draw();
    m_icon.draw();
    m_fc_rxtx.draw();
    for (const Text& t : m_texts)
        t.draw();
    m_network_type.draw();
    m_signal.draw();
    updateScreen();
}

void Ssd1306CtlI::updateScreen()
{
    if (s_device)
        ssd1306_UpdateScreen();
}

}  // namespace tarvex::i2c
