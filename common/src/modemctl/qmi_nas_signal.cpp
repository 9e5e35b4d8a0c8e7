// NAS Get Signal Strength and Get Signal Info: the radio signal as a whole
// and per radio technology.

#include "qmi_helpers.h"
#include "tarvex/qmi_device_ctl.h"

using tarvex::Logger;
using tarvex::level;
using namespace qmihelpers;

// Each libqmi getter takes the message, the element's out-parameters and a trailing GError
// pointer, and returns whether the reply carried that element. The macro fills in a local named
// out and a null error, so it can only be used where such a variable is in scope.
#define STRENGTH_GET(element, ...) qmi_message_nas_get_signal_strength_output_get_##element(out, __VA_ARGS__, nullptr)
#define INFO_GET(element, ...) qmi_message_nas_get_signal_info_output_get_##element(out, __VA_ARGS__, nullptr)

namespace {

// This is the value the 5G getters report when a reading is missing. It is the minimum gint16, and
// the code compares against it only to decide when to print 'n/a'.
constexpr int16_t kNotAvailable = -32768;

// Takes an int so that both gint32 fields and raw element values can be passed; the cast back to
// QmiNasRadioInterface feeds the libqmi name lookup.
const char* radioText(int radio)
{
    return orUnknown(qmi_nas_radio_interface_get_string(static_cast<QmiNasRadioInterface>(radio)));
}

// EV-DO SINR level in decibels; false (and a GLib warning) for levels beyond 8.
bool sinr_level_to_db(unsigned level, double& db)
{
    static const double kDb[] = {-9.0, -6.0, -4.5, -3.0, -2.0, 1.0, 3.0, 6.0, 9.0};
    // The bound is the table length, 9, so level 8 yields 9.0 dB while level 9 logs the warning
    // and returns false.
    if (level >= sizeof kDb / sizeof kDb[0]) {
        g_log(nullptr, G_LOG_LEVEL_WARNING, "Invalid SINR level '%u'", level);
        return false;
    }
    // db is written only here, so on the false path the caller's preset value is left unchanged.
    db = kDb[level];
    return true;
}

}  // namespace

QMIDeviceCtl::SignalStrength QMIDeviceCtl::getSignalStrength()
{
    return query<SignalStrength>(QMI_SERVICE_NAS, "Timeout get signal strength request", m_signalStrength, {},
                                 [this](QmiClient* c, Call* call) {
                                     qmi_client_nas_get_signal_strength(
                                         QMI_CLIENT_NAS(c), nullptr, m_timeout, m_cancellable,
                                         reinterpret_cast<GAsyncReadyCallback>(get_signal_strength_ready), call);
                                 });
}

void QMIDeviceCtl::get_signal_strength_ready(QmiClientNas* client, GAsyncResult* res, gpointer userData)
{
    auto* call = static_cast<Call*>(userData);
    QMIDeviceCtl* self = call->ctl;
    GError* error = nullptr;
    QmiMessageNasGetSignalStrengthOutput* out = acceptReply(call, qmi_client_nas_get_signal_strength_finish(client, res, &error), &error,
                                     qmi_message_nas_get_signal_strength_output_get_result, qmi_message_nas_get_signal_strength_output_unref,
                                     "error: operation failed: %s", "error: couldn't get signal strength: %s");
    // A null reply ends the handler here, so m_signalStrength is left as it was and finishCall is
    // not reached from this handler.
    if (!out)
        return;
    Logger::log(level::info, "[%s] Successfully got signal strength", pathOf(self->m_device));
    // Starting from the stored result means a scalar field that the reply leaves out keeps its
    // earlier value instead of being reset.
    SignalStrength got = self->m_signalStrength;

    gint8 strength;
    // radio is reused for the RSRQ element further down; each successful getter overwrites
    // radio.value before it is read.
    Wire<QmiNasRadioInterface> radio;
    if (STRENGTH_GET(signal_strength, &strength, radio.out())) {
        Logger::log(level::info, "Current:");
        Logger::log(level::info, "\tNetwork '%s': '%d dBm'", radioText(radio.value), static_cast<int>(strength));
        got.radioInterface = static_cast<int32_t>(radio.value);
        got.strength = strength;
    }
    // One GArray pointer serves the strength, RSSI and ECIO lists in turn. Each array belongs to
    // out and is read before out is released.
    GArray* list = nullptr;
    if (STRENGTH_GET(strength_list, &list)) {
        Logger::log(level::debug, "Other:");
        for (guint i = 0; i < list->len; ++i) {
            const auto& e = g_array_index(list, QmiMessageNasGetSignalStrengthOutputStrengthListElement, i);
            Logger::log(level::debug, "\tNetwork '%s': '%d dBm'", radioText(raw(e.radio_interface)), static_cast<int>(e.strength));
            got.strengthList.push_back({static_cast<int32_t>(raw(e.radio_interface)), e.strength});
        }
    }
    if (STRENGTH_GET(rssi_list, &list)) {
        Logger::log(level::debug, "RSSI:");
        for (guint i = 0; i < list->len; ++i) {
            const auto& e = g_array_index(list, QmiMessageNasGetSignalStrengthOutputRssiListElement, i);
            // The element holds the RSSI as a positive magnitude, so the log negates it (75
            // becomes -75 dBm), while rssiList keeps the value as received.
            Logger::log(level::debug, "\tNetwork '%s': '%d dBm'", radioText(raw(e.radio_interface)), -static_cast<int>(e.rssi));
            got.rssiList.push_back({static_cast<int32_t>(raw(e.radio_interface)), e.rssi});
        }
    }
    if (STRENGTH_GET(ecio_list, &list)) {
        Logger::log(level::debug, "ECIO:");
        for (guint i = 0; i < list->len; ++i) {
            const auto& e = g_array_index(list, QmiMessageNasGetSignalStrengthOutputEcioListElement, i);
            // The element counts in steps of -0.5 dB, so a raw 20 becomes -10.0.
            const double ecio = static_cast<double>(e.ecio) * -0.5;
            Logger::log(level::debug, "\tNetwork '%s': '%.1lf dBm'", radioText(raw(e.radio_interface)), ecio);
            got.ecioList.push_back({static_cast<int32_t>(raw(e.radio_interface)), ecio});
        }
    }
    gint32 io;
    if (STRENGTH_GET(io, &io)) {
        Logger::log(level::debug, "IO: '%d dBm'", io);
        got.io = io;
    }
    Wire<QmiNasEvdoSinrLevel> sinr;
    if (STRENGTH_GET(sinr, sinr.out())) {
        double db = 0;
        // When the level has no table entry the log shows N/A, but the field below is still set.
        if (sinr_level_to_db(sinr.value, db))
            Logger::log(level::debug, "SINR (%u): '%.1lf dB'", sinr.value, db);
        else
            Logger::log(level::debug, "SINR (%u): N/A'", sinr.value);
        // sinr stores the level number itself, not the decibels looked up by sinr_level_to_db.
        got.sinr = static_cast<double>(sinr.value);
    }
    gint8 rsrq;
    if (STRENGTH_GET(rsrq, &rsrq, radio.out())) {
        Logger::log(level::debug, "RSRQ:");
        Logger::log(level::debug, "\tNetwork '%s': '%d dB'", radioText(radio.value), static_cast<int>(rsrq));
        got.rsrq = rsrq;
    }
    // s16 carries the LTE SNR and then the LTE RSRP. The SNR arrives in tenths, so 135 becomes
    // 13.5 dB.
    gint16 s16;
    if (STRENGTH_GET(lte_snr, &s16)) {
        Logger::log(level::debug, "SNR:");
        // lte_snr has no radio field of its own, so the LTE name is given directly.
        Logger::log(level::debug, "\tNetwork '%s': '%.1lf dB'", radioText(QMI_NAS_RADIO_INTERFACE_LTE), s16 * 0.1);
        got.lteSnr = s16 * 0.1;
    }
    if (STRENGTH_GET(lte_rsrp, &s16)) {
        Logger::log(level::debug, "RSRP:");
        Logger::log(level::debug, "\tNetwork '%s': '%d dBm'", radioText(QMI_NAS_RADIO_INTERFACE_LTE), static_cast<int>(s16));
        got.lteRsrp = s16;
    }
    // The arrays and values read above belong to out, so the unref must come after the last of
    // them has been copied into got.
    qmi_message_nas_get_signal_strength_output_unref(out);
    // got is moved into the closure, so m_signalStrength changes only when finishCall runs it,
    // never on the early-return path.
    finishCall(call, [self, got = std::move(got)] { self->m_signalStrength = got; });
}

QMIDeviceCtl::SignalInfo QMIDeviceCtl::getSignalInfo()
{
    return query<SignalInfo>(QMI_SERVICE_NAS, "Timeout get signal info request", m_signalInfo, {},
                             [this](QmiClient* c, Call* call) {
                                 qmi_client_nas_get_signal_info(QMI_CLIENT_NAS(c), nullptr, m_timeout, m_cancellable,
                                                                reinterpret_cast<GAsyncReadyCallback>(get_signal_info_ready),
                                                                call);
                             });
}

void QMIDeviceCtl::get_signal_info_ready(QmiClientNas* client, GAsyncResult* res, gpointer userData)
{
    auto* call = static_cast<Call*>(userData);
    QMIDeviceCtl* self = call->ctl;
    GError* error = nullptr;
    QmiMessageNasGetSignalInfoOutput* out = acceptReply(call, qmi_client_nas_get_signal_info_finish(client, res, &error), &error,
                                     qmi_message_nas_get_signal_info_output_get_result, qmi_message_nas_get_signal_info_output_unref,
                                     "error: operation failed: %s", "error: couldn't get signal info: %s");
    if (!out)
        return;
    Logger::log(level::info, "[%s] Successfully got signal info", pathOf(self->m_device));
    // Copying the stored SignalInfo keeps any technology that is absent from this reply at its
    // previous value.
    SignalInfo got = self->m_signalInfo;
    // Forwards the format and arguments unchanged to Logger at info level, so every line of this
    // report shares one level.
    const auto info = [](const char* fmt, auto... args) { Logger::log(level::info, fmt, args...); };

    // Several technology sections share these locals. Every getter that succeeds overwrites the
    // ones it uses before they are logged or stored.
    gint8 rssi, rsrq;
    gint16 ecio, rsrp, snr;
    Wire<QmiNasEvdoSinrLevel> sinrLevel;
    gint32 io;
    if (INFO_GET(cdma_signal_strength, &rssi, &ecio)) {
        info("CDMA:");
        info("\tRSSI: '%d dBm'", static_cast<int>(rssi));
        // This uses the same half-decibel scale as the strength list, so a raw 12 becomes -6.0.
        info("\tECIO: '%.1lf dBm'", ecio * -0.5);
        got.cdma = SignalInfo::Cdma{rssi, ecio * -0.5};
    }
    if (INFO_GET(hdr_signal_strength, &rssi, &ecio, sinrLevel.out(), &io)) {
        info("HDR:");
        info("\tRSSI: '%d dBm'", static_cast<int>(rssi));
        info("\tECIO: '%.1lf dBm'", ecio * -0.5);
        info("\tIO: '%d dBm'", io);
        // db stays 0.0 when the level has no table entry, and that 0.0 is what goes into hdr.
        double db = 0.0;
        if (sinr_level_to_db(sinrLevel.value, db))
            info("\tSINR (%u): '%.1lf dB'", sinrLevel.value, db);
        else
            info("\tSINR (%u): N/A'", sinrLevel.value);
        got.hdr = SignalInfo::Hdr{rssi, ecio * -0.5, io, db};
    }
    if (INFO_GET(gsm_signal_strength, &rssi)) {
        info("GSM:");
        info("\tRSSI: '%d dBm'", static_cast<int>(rssi));
        got.gsm = SignalInfo::Gsm{rssi};
    }
    if (INFO_GET(wcdma_signal_strength, &rssi, &ecio)) {
        info("WCDMA:");
        info("\tRSSI: '%d dBm'", static_cast<int>(rssi));
        info("\tECIO: '%.1lf dBm'", ecio * -0.5);
        got.wcdma = SignalInfo::Wcdma{rssi, ecio * -0.5};
    }
    if (INFO_GET(lte_signal_strength, &rssi, &rsrq, &rsrp, &snr)) {
        info("LTE:");
        info("\tRSSI: '%d dBm'", static_cast<int>(rssi));
        info("\tRSRQ: '%d dB'", static_cast<int>(rsrq));
        info("\tRSRP: '%d dBm'", static_cast<int>(rsrp));
        info("\tSNR: '%.1lf dB'", snr * 0.1);
        got.lte = SignalInfo::Lte{rssi, rsrq, rsrp, snr * 0.1};
    }
    gint8 rscp;
    if (INFO_GET(tdma_signal_strength, &rscp)) {
        info("TDMA:");
        info("\tRSCP: '%d dBm'", static_cast<int>(rscp));
        // The optional is created empty first so that the extended element below can fill in the
        // rest of its fields.
        got.tdma = SignalInfo::Tdma{};
        got.tdma->rscp = rscp;
    }
    gint32 extRssi, extRscp, extEcio, extSinr;
    if (INFO_GET(tdma_signal_strength_extended, &extRssi, &extRscp, &extEcio, &extSinr)) {
        info("\tRSSI: '%d dB'", extRssi);
        info("\tRSCP: '%d dBm'", extRscp);
        info("\tECIO: '%d dBm'", extEcio);
        info("\tSINR: '%d dB'", extSinr);
        // The extended values are stored only when the basic TDMA element has created got.tdma;
        // otherwise they are logged and dropped.
        if (got.tdma) {
            got.tdma->extRssi = extRssi;
            got.tdma->extRscp = extRscp;
            got.tdma->extEcio = extEcio;
            got.tdma->extSinr = extSinr;
        }
    }
    // rsrp and snr are reused from the LTE section, and the getter overwrites both before they are
    // read.
    if (INFO_GET(5g_signal_strength, &rsrp, &snr)) {
        info("5G:");
        if (rsrp == kNotAvailable)
            info("\tRSRP: 'n/a'");
        else
            info("\tRSRP: '%d dBm'", static_cast<int>(rsrp));
        if (snr == kNotAvailable)
            info("\tSNR: 'n/a'");
        else
            info("\tSNR: '%.1lf dB'", snr * 0.1);
        // rsrq starts unset and is filled only by the extended element that follows.
        got.nr5g = SignalInfo::Nr5g{rsrp, snr * 0.1, std::nullopt};
    }
    gint16 nrRsrq;
    if (INFO_GET(5g_signal_strength_extended, &nrRsrq)) {
        if (nrRsrq == kNotAvailable)
            info("\tRSRQ: 'n/a'");
        else
            info("\tRSRQ: '%d dB'", static_cast<int>(nrRsrq));
        // The same rule as for TDMA applies: without the basic 5G element there is no Nr5g to
        // receive the RSRQ.
        if (got.nr5g)
            got.nr5g->rsrq = nrRsrq;
    }
    qmi_message_nas_get_signal_info_output_unref(out);
    // got is captured by copy, and the stored info is replaced only when finishCall runs the
    // closure.
    finishCall(call, [self, got] { self->m_signalInfo = got; });
}
