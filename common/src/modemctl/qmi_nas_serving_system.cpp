// NAS Get Serving System: registration, attach states and network type, with
// every other element of the reply logged.

#include "qmi_helpers.h"
#include "tarvex/qmi_device_ctl.h"

using tarvex::Logger;
using tarvex::level;
using namespace qmihelpers;

// SS_GET pastes the element name into the getter, passes out as the first argument and nullptr as
// the trailing error, so each use lists only its output pointers; it needs a variable named out in
// scope.
#define SS_GET(element, ...) qmi_message_nas_get_serving_system_output_get_##element(out, __VA_ARGS__, nullptr)

QMIDeviceCtl::ServingSystem QMIDeviceCtl::getServingSystem()
{
    return query<ServingSystem>(QMI_SERVICE_NAS, "Timeout get serving system request", m_servingSystem, {},
                                [this](QmiClient* c, Call* call) {
                                    qmi_client_nas_get_serving_system(
                                        QMI_CLIENT_NAS(c), nullptr, m_timeout, m_cancellable,
                                        reinterpret_cast<GAsyncReadyCallback>(get_serving_system_ready), call);
                                });
}

namespace {

// Only logs: none of these elements reach m_servingSystem. Every read of an output is guarded by
// its getter's return value, so uninitialised locals are never printed.
void logOptionalElements(QmiMessageNasGetServingSystemOutput* out)
{
    // roaming is filled again further down by the default roaming indicator.
    Wire<QmiNasRoamingIndicatorStatus> roaming;
    if (SS_GET(roaming_indicator, roaming.out()))
        Logger::log(level::info, "\tRoaming status: '%s'", orUnknown(qmi_nas_roaming_indicator_status_get_string(roaming.e())));

    // array is later reused for the roaming indicator list.
    GArray* array = nullptr;
    if (SS_GET(data_service_capability, &array)) {
        Logger::log(level::info, "\tData service capabilities: '%u'", array->len);
        for (guint i = 0; i < array->len; ++i)
            Logger::log(level::info, "\t\t[%u]: '%s'", i,
                        orUnknown(qmi_nas_data_capability_get_string(rawEnum(g_array_index(array, QmiNasDataCapability, i)))));
    }

    guint16 mcc, mnc;
    const gchar* description = nullptr;
    if (SS_GET(current_plmn, &mcc, &mnc, &description))
        Logger::log(level::info, "\tCurrent PLMN:\n\t\tMCC: '%hu'\n\t\tMNC: '%hu'\n\t\tDescription: '%s'", mcc, mnc,
                    description ? description : "");

    Wire<QmiNasNetworkNameSource> source;
    if (SS_GET(network_name_source, source.out()))
        Logger::log(level::info, "\tNetwork name source: %s", orUnknown(qmi_nas_network_name_source_get_string(source.e())));

    guint16 sid, nid;
    if (SS_GET(cdma_system_id, &sid, &nid))
        Logger::log(level::info, "\tCDMA System ID:\n\t\tSID: '%hu'\n\t\tNID: '%hu'", sid, nid);

    guint16 baseStation;
    gint32 latitude, longitude;
    if (SS_GET(cdma_base_station_info, &baseStation, &latitude, &longitude))
        Logger::log(level::info,
                    "\tCDMA Base station info:\n\t\tBase station ID: '%hu'\n\t\tLatitude: '%lf'\u00ba\n\t\tLongitude: "
                    "'%lf'\u00ba",
                    baseStation, quarterSecondsToDegrees(latitude), quarterSecondsToDegrees(longitude));

    if (SS_GET(roaming_indicator_list, &array)) {
        Logger::log(level::info, "\tRoaming indicators: '%u'", array->len);
        for (guint i = 0; i < array->len; ++i) {
            const auto& e = g_array_index(array, QmiMessageNasGetServingSystemOutputRoamingIndicatorListElement, i);
            Logger::log(level::info, "\t\t[%u]: '%s' (%s)", i,
                        orUnknown(qmi_nas_roaming_indicator_status_get_string(rawEnum(e.roaming_indicator))),
                        orUnknown(qmi_nas_radio_interface_get_string(rawEnum(e.radio_interface))));
        }
    }

    if (SS_GET(default_roaming_indicator, roaming.out()))
        Logger::log(level::info, "\tDefault roaming status: '%s'",
                    orUnknown(qmi_nas_roaming_indicator_status_get_string(roaming.e())));

    // u8, s8, flag, u16 and u32 are shared scratch for the elements below; each print reads them
    // only after its own getter succeeded.
    guint8 u8;
    gint8 s8;
    gboolean flag;
    // The 3GPP2 offset counts half hours: s8 = -10 is logged as -300 minutes.
    if (SS_GET(time_zone_3gpp2, &u8, &s8, &flag))
        Logger::log(level::info,
                    "\t3GPP2 time zone:\n\t\tLeap seconds: '%u' seconds\n\t\tLocal time offset: '%d' minutes\n\t\tDaylight "
                    "saving time: '%s'",
                    static_cast<unsigned>(u8), static_cast<int>(s8) * 30, yesNo(flag));

    if (SS_GET(cdma_p_rev, &u8))
        Logger::log(level::info, "\tCDMA P_Rev: '%u'", static_cast<unsigned>(u8));
    // The 3GPP offset counts quarter hours: s8 = 8 is logged as 120 minutes.
    if (SS_GET(time_zone_3gpp, &s8))
        Logger::log(level::info, "\t3GPP time zone offset: '%d' minutes", static_cast<int>(s8) * 15);
    if (SS_GET(daylight_saving_time_adjustment_3gpp, &u8))
        Logger::log(level::info, "\t3GPP daylight saving time adjustment: '%u' hours", static_cast<unsigned>(u8));
    guint16 u16;
    if (SS_GET(lac_3gpp, &u16))
        Logger::log(level::info, "\t3GPP location area code: '%hu'", u16);
    guint32 u32;
    if (SS_GET(cid_3gpp, &u32))
        Logger::log(level::info, "\t3GPP cell ID: '%u'", u32);
    if (SS_GET(concurrent_service_info_3gpp2, &flag))
        Logger::log(level::info, "\t3GPP2 concurrent service info: '%s'", flag ? "available" : "not available");
    if (SS_GET(prl_indicator_3gpp2, &flag))
        Logger::log(level::info, "\t3GPP2 PRL indicator: '%s'", flag ? "system in PRL" : "system not in PRL");
    if (SS_GET(dtm_support, &flag))
        Logger::log(level::info, "\tDual transfer mode: '%s'", flag ? "supported" : "not supported");

    Wire<QmiNasServiceStatus> status, hdrStatus;
    Wire<QmiNasNetworkServiceDomain> capability;
    gboolean hdrHybrid, forbidden;
    // Logged at debug level, unlike most other elements here, which use info.
    if (SS_GET(detailed_service_status, status.out(), capability.out(), hdrStatus.out(), &hdrHybrid, &forbidden))
        Logger::log(level::debug,
                    "\tDetailed status:\n\t\tStatus: '%s'\n\t\tCapability: '%s'\n\t\tHDR Status: '%s'\n\t\tHDR Hybrid: "
                    "'%s'\n\t\tForbidden: '%s'",
                    orUnknown(qmi_nas_service_status_get_string(status.e())),
                    orUnknown(qmi_nas_network_service_domain_get_string(capability.e())),
                    orUnknown(qmi_nas_service_status_get_string(hdrStatus.e())), yesNo(hdrHybrid), yesNo(forbidden));

    if (SS_GET(cdma_system_info, &u16, &u8))
        Logger::log(level::info, "\tCDMA system info:\n\t\tMCC: '%hu'\n\t\tIMSI_11_12: '%u'", u16, static_cast<unsigned>(u8));
    Wire<QmiNasHdrPersonality> personality;
    if (SS_GET(hdr_personality, personality.out()))
        Logger::log(level::info, "\tHDR personality: '%s'", orUnknown(qmi_nas_hdr_personality_get_string(personality.e())));
    if (SS_GET(lte_tac, &u16))
        Logger::log(level::info, "\tLTE tracking area code: '%hu'", u16);
    Wire<QmiNasCallBarringStatus> cs, ps;
    if (SS_GET(call_barring_status, cs.out(), ps.out()))
        Logger::log(level::info, "\tCall barring status:\n\t\tCircuit switched: '%s'\n\t\tPacket switched: '%s'",
                    orUnknown(qmi_nas_call_barring_status_get_string(cs.e())),
                    orUnknown(qmi_nas_call_barring_status_get_string(ps.e())));
    if (SS_GET(umts_primary_scrambling_code, &u16))
        Logger::log(level::info, "\tUMTS primary scrambling code: '%hu'", u16);
    // mcc, mnc and flag are overwritten here; nothing after this reads their earlier values.
    if (SS_GET(mnc_pcs_digit_include_status, &mcc, &mnc, &flag))
        Logger::log(level::debug, "\tFull operator code info:\n\t\tMCC: '%hu'\n\t\tMNC: '%hu'\n\t\tMNC with PCS digit: '%s'",
                    mcc, mnc, yesNo(flag));
}

}  // namespace

void QMIDeviceCtl::get_serving_system_ready(QmiClientNas* client, GAsyncResult* res, gpointer userData)
{
    auto* call = static_cast<Call*>(userData);
    QMIDeviceCtl* self = call->ctl;
    GError* error = nullptr;
    QmiMessageNasGetServingSystemOutput* out = acceptReply(call, qmi_client_nas_get_serving_system_finish(client, res, &error), &error,
                                     qmi_message_nas_get_serving_system_output_get_result, qmi_message_nas_get_serving_system_output_unref,
                                     "error: operation failed: %s\n", "error: couldn't get serving system: %s\n", true);
    if (!out)
        return;
    Logger::log(level::info, "[%s] Successfully got serving system:", pathOf(self->m_device));

    Wire<QmiNasRegistrationState> registration;
    Wire<QmiNasAttachState> cs, ps;
    Wire<QmiNasNetworkType> network;
    GArray* radios = nullptr;
    // got stays empty unless the serving_system element is present. Unlike the other replies,
    // nothing is copied from the cache, because all four stored fields come from this one element.
    std::optional<ServingSystem> got;
    if (SS_GET(serving_system, registration.out(), cs.out(), ps.out(), network.out(), &radios)) {
        Logger::log(level::info,
                    "\tRegistration state: '%s'\n\tCS: '%s'\n\tPS: '%s'\n\tSelected network: '%s'\n\tRadio interfaces: '%u'",
                    orUnknown(qmi_nas_registration_state_get_string(registration.e())),
                    orUnknown(qmi_nas_attach_state_get_string(cs.e())), orUnknown(qmi_nas_attach_state_get_string(ps.e())),
                    orUnknown(qmi_nas_network_type_get_string(network.e())), radios ? radios->len : 0u);
        // radios is tested inside the loop condition, so a missing array logs no entries and no
        // null is dereferenced.
        for (guint i = 0; radios && i < radios->len; ++i)
            Logger::log(level::info, "\t\t[%u]: '%s'", i,
                        orUnknown(qmi_nas_radio_interface_get_string(rawEnum(g_array_index(radios, QmiNasRadioInterface, i)))));
        // The four states are stored as raw numbers, not as enumeration values.
        got = ServingSystem{static_cast<uint32_t>(registration.value), static_cast<uint32_t>(cs.value), static_cast<uint32_t>(ps.value),
                            static_cast<uint32_t>(network.value)};
    }
    // The optional elements are logged even when the serving_system element is absent.
    logOptionalElements(out);
    // out is released only after logOptionalElements, which still reads from it.
    qmi_message_nas_get_serving_system_output_unref(out);
    // When got is empty the lambda leaves m_servingSystem as it was.
    finishCall(call, [self, got] {
        if (got)
            self->m_servingSystem = *got;
    });
}
