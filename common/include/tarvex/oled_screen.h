#pragma once
// The status screen: a fixed set of widgets for the link state, the two SIM
// slots, network and flight-controller activity, the signal and texts. The
// update operations only change widget state; uiRedraw paints every widget
// and pushes the frame to the SSD1306 display, when there is one.

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "tarvex/i2c_ctl.h"
#include "tarvex/status_widgets.h"

namespace tarvex::i2c {

class Ssd1306CtlI {
public:
    using SimMap = std::unordered_map<int, SimCardExt>;
    static constexpr std::size_t kTextCount = 13;
    // Texts by role; 1 to 6 are blank fields that clear their areas.
    enum TextIndex : std::size_t { kLabel = 0, kState = 7, kStatus = 8, kId = 9, kRssi = 10, kSinr = 11, kCountdown = 12 };
    // Countdowns above this many seconds show kCountdownOverflow: the field
    // has room for six characters.
    static constexpr uint64_t kCountdownMax = 999999;
    static constexpr const char* kCountdownOverflow = "99999+";

    Ssd1306CtlI(SimMap sims, Data network_rxtx, NetworkInfo network_type, SignalRatio signal, Bitmap icon,
                Data fc_rxtx, std::array<Text, kTextCount> texts);

    // The display device, created and initialised (reset, configured,
    // cleared) on the first call; later arguments are ignored.
    static Ctl* instance(int bus, int address);
    static Ctl* instance();
    // Closes and forgets the device.
    static void reset();

    // Slots without an icon are ignored.
    void setSimInserted(int slot, bool inserted);
    void setSimSelected(int slot, bool selected);
    // At most min(max_len, 20) characters are read from each text.
    void updateStateInfo(const char* text, std::size_t max_len = Text::kMaxLen);
    void updateStatusInfo(const char* text, std::size_t max_len = Text::kMaxLen);
    void updateIdInfo(const char* text, std::size_t max_len = Text::kMaxLen);
    void updateNetworkInfo(NetworkInfo::Type type);
    // Signal bars from the strength in dBm, and the value as text when it
    // lies from -127 to 0.
    void updateRtti(int8_t dbm);
    // "%.1f" for values from -100 to 100, else blank.
    void updateSinr(double sinr);
    // Blank for 0.
    void updateCountdown(uint64_t seconds);
    void updateNetworkRxTx(uint8_t bits);
    void updateFcRxTx(uint8_t bits);

    void uiInit();
    void uiRedraw();
    void updateScreen();

    const Text& text(std::size_t index) const { return m_texts.at(index); }
    const SignalRatio& signal() const { return m_signal; }
    const SimMap& sims() const { return m_sims; }

private:
    static std::unique_ptr<Ctl> s_device;

    SimMap m_sims;
    Data m_network_rxtx;
    NetworkInfo m_network_type;
    SignalRatio m_signal;
    Bitmap m_icon;
    Data m_fc_rxtx;
    std::array<Text, kTextCount> m_texts;
};

}  // namespace tarvex::i2c
