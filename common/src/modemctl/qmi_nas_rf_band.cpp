// NAS Get RF Band Information: the bands, channels and bandwidths in use.

#include "qmi_helpers.h"
#include "tarvex/qmi_device_ctl.h"

using tarvex::Logger;
using tarvex::level;
using namespace qmihelpers;

namespace {

// The plain and the extended band lists differ only in the width of the
// channel number.
template <typename Element, typename Band>
void readBands(const GArray* list, std::vector<Band>& bands)
{
    // Element selects the GArray layout that g_array_index reads, so one loop serves the plain and
    // the extended lists.
    for (guint i = 0; i < list->len; ++i) {
        const auto& e = g_array_index(list, Element, i);
        const char* radio = orUnknown(qmi_nas_radio_interface_get_string(rawEnum(e.radio_interface)));
        const char* band = orUnknown(qmi_nas_active_band_get_string(rawEnum(e.active_band_class)));
        Logger::log(level::debug, "\tRadio Interface:   '%s'", radio);
        Logger::log(level::debug, "\tActive Band Class: '%s'", band);
        Logger::log(level::debug, "\tActive Channel:    '%u'", static_cast<unsigned>(e.active_channel));
        // The radio interface is stored as signed and the band class as unsigned, next to their
        // looked-up names; the channel is stored as read, so its width follows Element.
        bands.push_back({static_cast<int32_t>(raw(e.radio_interface)), static_cast<uint32_t>(raw(e.active_band_class)),
                         e.active_channel, radio, band});
    }
}

}  // namespace

QMIDeviceCtl::RfBandInfo QMIDeviceCtl::getRfBandInfo()
{
    // The same request pattern as the other NAS queries, with m_rfBandInfo as the cache and
    // get_rf_band_info_ready as the callback.
    return query<RfBandInfo>(QMI_SERVICE_NAS, "Timeout get rf band info request", m_rfBandInfo, {},
                             [this](QmiClient* c, Call* call) {
                                 qmi_client_nas_get_rf_band_information(
                                     QMI_CLIENT_NAS(c), nullptr, m_timeout, m_cancellable,
                                     reinterpret_cast<GAsyncReadyCallback>(get_rf_band_info_ready), call);
                             });
}

void QMIDeviceCtl::get_rf_band_info_ready(QmiClientNas* client, GAsyncResult* res, gpointer userData)
{
    auto* call = static_cast<Call*>(userData);
    QMIDeviceCtl* self = call->ctl;
    GError* error = nullptr;
    QmiMessageNasGetRfBandInformationOutput* out = acceptReply(call, qmi_client_nas_get_rf_band_information_finish(client, res, &error), &error,
                                     qmi_message_nas_get_rf_band_information_output_get_result, qmi_message_nas_get_rf_band_information_output_unref,
                                     "error: operation failed: %s", "error: couldn't get rf band info: %s");
    if (!out)
        return;
    Logger::log(level::info, "[%s] Successfully got RF band info", pathOf(self->m_device));
    // Starts from the cached value, and the band and bandwidth lists below are appended to the
    // vectors copied from it.
    RfBandInfo got = self->m_rfBandInfo;
    GArray* list = nullptr;
    // Here a missing base list is logged as an error through the error variable, and g_clear_error
    // frees it. In that case the extended and bandwidth lists are not read, and finishCall still
    // runs with got as copied from the cache.
    if (!qmi_message_nas_get_rf_band_information_output_get_list(out, &list, &error)) {
        Logger::log(level::err, "error: couldn't get rf band list: %s", errorText(error));
        g_clear_error(&error);
    } else {
        Logger::log(level::debug, "Band Information:");
        readBands<QmiMessageNasGetRfBandInformationOutputListElement>(list, got.bands);
        // list is reused; each getter replaces it before its loop reads it.
        if (qmi_message_nas_get_rf_band_information_output_get_extended_list(out, &list, nullptr)) {
            Logger::log(level::debug, "Band Information (Extended):");
            readBands<QmiMessageNasGetRfBandInformationOutputExtendedListElement>(list, got.extendedBands);
        }
        if (qmi_message_nas_get_rf_band_information_output_get_bandwidth_list(out, &list, nullptr)) {
            Logger::log(level::debug, "Bandwidth:");
            for (guint i = 0; i < list->len; ++i) {
                const auto& e = g_array_index(list, QmiMessageNasGetRfBandInformationOutputBandwidthListElement, i);
                const char* radio = orUnknown(qmi_nas_radio_interface_get_string(rawEnum(e.radio_interface)));
                const char* width = orUnknown(qmi_nas_dl_bandwidth_get_string(rawEnum(e.bandwidth)));
                Logger::log(level::debug, "\tRadio Interface:   '%s'", radio);
                Logger::log(level::debug, "\tBandwidth:         '%s'", width);
                // As with bands, both the raw numbers and the looked-up names are kept.
                got.bandwidths.push_back({static_cast<int32_t>(raw(e.radio_interface)), static_cast<uint32_t>(raw(e.bandwidth)), radio, width});
            }
        }
    }
    qmi_message_nas_get_rf_band_information_output_unref(out);
    // got is moved into the lambda that stores it in m_rfBandInfo.
    finishCall(call, [self, got = std::move(got)] { self->m_rfBandInfo = got; });
}
