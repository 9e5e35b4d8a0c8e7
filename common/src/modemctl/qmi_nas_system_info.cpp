// NAS system information, technology and system-selection preferences. These
// reports go to standard output (g_print) and their errors to standard error
// (g_printerr), not through the logger.

#include <string>

#include "qmi_helpers.h"
#include "tarvex/qmi_device_ctl.h"

using tarvex::Logger;
using tarvex::level;
using namespace qmihelpers;

#define SI_GET(element, ...) qmi_message_nas_get_system_info_output_get_##element(out, __VA_ARGS__, nullptr)
#define SSP_GET(element, ...) \
    qmi_message_nas_get_system_selection_preference_output_get_##element(out, __VA_ARGS__, nullptr)

namespace {

const char* domainText(QmiNasNetworkServiceDomain d)
{
    return orUnknown(qmi_nas_network_service_domain_get_string(d));
}
const char* statusText(QmiNasServiceStatus s)
{
    return orUnknown(qmi_nas_service_status_get_string(s));
}
const char* barringText(QmiNasCallBarringStatus s)
{
    return orUnknown(qmi_nas_call_barring_status_get_string(s));
}

// The lines shared by the sections of the system-info report; each printed
// only when the reply marks its value valid.
struct CommonFields {
    gboolean domainValid = FALSE;
    QmiNasNetworkServiceDomain domain{};
    gboolean capabilityValid = FALSE;
    QmiNasNetworkServiceDomain capability{};
    gboolean roamingValid = FALSE;
    QmiNasRoamingStatus roaming{};
    gboolean forbiddenValid = FALSE;
    gboolean forbidden = FALSE;

    void print() const
    {
        if (domainValid)
            g_print("\t\tDomain: '%s'\n", domainText(domain));
        if (capabilityValid)
            g_print("\t\tService capability: '%s'\n", domainText(capability));
        if (roamingValid)
            g_print("\t\tRoaming status: '%s'\n", orUnknown(qmi_nas_roaming_status_get_string(roaming)));
        if (forbiddenValid)
            g_print("\t\tForbidden: '%s'\n", yesNo(forbidden));
    }
};

struct CellFields {
    gboolean lacValid = FALSE;
    guint16 lac = 0;
    gboolean cidValid = FALSE;
    guint32 cid = 0;
    gboolean rejectValid = FALSE;
    QmiNasNetworkServiceDomain rejectDomain{};
    QmiNasRejectCause rejectCause{};
    gboolean networkValid = FALSE;
    const gchar* mcc = nullptr;
    const gchar* mnc = nullptr;

    void printCell() const
    {
        if (lacValid)
            g_print("\t\tLocation Area Code: '%hu'\n", lac);
        if (cidValid)
            g_print("\t\tCell ID: '%u'\n", cid);
        if (rejectValid)
            g_print("\t\tRegistration reject: '%s' (%s)\n", domainText(rejectDomain),
                    orUnknown(qmi_nas_reject_cause_get_string(rejectCause)));
    }
};

void printPlmn(gboolean valid, const gchar* mcc, const gchar* mnc)
{
    if (!valid || !mcc || !mnc)
        return;
    g_print("\t\tMCC: '%.3s'\n", mcc);
    if (static_cast<guint8>(mnc[2]) == 0xFF)
        g_print("\t\tMNC: '%.2s'\n", mnc);
    else
        g_print("\t\tMNC: '%.3s'\n", mnc);
}

void printGeo(guint16 index)
{
    if (index != 0xFFFF)
        g_print("\t\tGeo system index: '%hu'\n", index);
}

void print3gppHeader(const char* name, QmiNasServiceStatus status, QmiNasServiceStatus trueStatus, gboolean preferred)
{
    g_print("\t%s:\n\t\tStatus: '%s'\n\t\tTrue Status: '%s'\n\t\tPreferred data path: '%s'\n", name, statusText(status),
            statusText(trueStatus), yesNo(preferred));
}

void printCdma(QmiMessageNasGetSystemInfoOutput* out)
{
    QmiNasServiceStatus status;
    gboolean preferred;
    if (!SI_GET(cdma_service_status, &status, &preferred))
        return;
    g_print("\tCDMA 1x service:\n\t\tStatus: '%s'\n\t\tPreferred data path: '%s'\n", statusText(status), yesNo(preferred));
    CommonFields c;
    gboolean prlValid, prl, pRevValid, bsPRevValid, concurrentValid, concurrent, sidValid, bsValid, zoneValid, netValid;
    guint8 pRev, bsPRev;
    guint16 sid, nid, bsId, zone;
    gint32 lat, lon;
    const gchar *mcc = nullptr, *mnc = nullptr;
    if (SI_GET(cdma_system_info, &c.domainValid, &c.domain, &c.capabilityValid, &c.capability, &c.roamingValid,
               &c.roaming, &c.forbiddenValid, &c.forbidden, &prlValid, &prl, &pRevValid, &pRev, &bsPRevValid, &bsPRev,
               &concurrentValid, &concurrent, &sidValid, &sid, &nid, &bsValid, &bsId, &lat, &lon, &zoneValid, &zone,
               &netValid, &mcc, &mnc)) {
        c.print();
        if (prlValid)
            g_print("\t\tPRL match: '%s'\n", yesNo(prl));
        if (pRevValid)
            g_print("\t\tP-Rev: '%u'\n", static_cast<unsigned>(pRev));
        if (bsPRevValid)
            g_print("\t\tBase station P-Rev: '%u'\n", static_cast<unsigned>(bsPRev));
        if (concurrentValid)
            g_print("\t\tConcurrent service support: '%s'\n", yesNo(concurrent));
        if (sidValid) {
            g_print("\t\tSID: '%hu'\n", sid);
            g_print("\t\tNID: '%hu'\n", nid);
        }
        if (bsValid) {
            g_print("\t\tBase station ID: '%hu'\n", bsId);
            g_print("\t\tBase station latitude: '%lf'\u00ba\n", quarterSecondsToDegrees(lat));
            g_print("\t\tBase station longitude: '%lf'\u00ba\n", quarterSecondsToDegrees(lon));
        }
        if (zoneValid)
            g_print("\t\tPacket zone: '%hu'\n", zone);
        printPlmn(netValid, mcc, mnc);
    }
    guint16 geo, period;
    if (SI_GET(additional_cdma_system_info, &geo, &period)) {
        printGeo(geo);
        if (period != 0xFFFF)
            g_print("\t\tRegistration period: '%hu'\n", period);
    }
}

void printHdr(QmiMessageNasGetSystemInfoOutput* out)
{
    QmiNasServiceStatus status;
    gboolean preferred;
    if (!SI_GET(hdr_service_status, &status, &preferred))
        return;
    g_print("\tCDMA 1xEV-DO (HDR) service:\n\t\tStatus: '%s'\n\t\tPreferred data path: '%s'\n", statusText(status),
            yesNo(preferred));
    CommonFields c;
    gboolean prlValid, prl, personalityValid, revisionValid, idValid;
    QmiNasHdrPersonality personality;
    QmiNasHdrProtocolRevision revision;
    const gchar* systemId = nullptr;
    if (SI_GET(hdr_system_info, &c.domainValid, &c.domain, &c.capabilityValid, &c.capability, &c.roamingValid,
               &c.roaming, &c.forbiddenValid, &c.forbidden, &prlValid, &prl, &personalityValid, &personality,
               &revisionValid, &revision, &idValid, &systemId)) {
        c.print();
        if (prlValid)
            g_print("\t\tPRL match: '%s'\n", yesNo(prl));
        if (personalityValid)
            g_print("\t\tPersonality: '%s'\n", orUnknown(qmi_nas_hdr_personality_get_string(personality)));
        if (revisionValid)
            g_print("\t\tProtocol revision: '%s'\n", orUnknown(qmi_nas_hdr_protocol_revision_get_string(revision)));
        if (idValid)
            g_print("\t\tIS-856 system ID: '%s'\n", systemId ? systemId : "");
    }
    guint16 geo;
    if (SI_GET(additional_hdr_system_info, &geo))
        printGeo(geo);
}

void printBroadcast(QmiNasCellBroadcastCapability b)
{
    g_print("\t\tCell broadcast support: '%s'\n", orUnknown(qmi_nas_cell_broadcast_capability_get_string(b)));
}
void printBarring(QmiNasCallBarringStatus cs, QmiNasCallBarringStatus ps)
{
    g_print("\t\tCall barring status (CS): '%s'\n", barringText(cs));
    g_print("\t\tCall barring status (PS): '%s'\n", barringText(ps));
}
void printCipher(QmiNasNetworkServiceDomain d)
{
    g_print("\t\tCipher Domain: '%s'\n", domainText(d));
}

void printGsm(QmiMessageNasGetSystemInfoOutput* out)
{
    QmiNasServiceStatus status, trueStatus;
    gboolean preferred;
    if (!SI_GET(gsm_service_status, &status, &trueStatus, &preferred))
        return;
    print3gppHeader("GSM service", status, trueStatus, preferred);
    CommonFields c;
    CellFields f;
    gboolean egprsValid, egprs, dtmValid, dtm;
    if (SI_GET(gsm_system_info_v2, &c.domainValid, &c.domain, &c.capabilityValid, &c.capability, &c.roamingValid,
               &c.roaming, &c.forbiddenValid, &c.forbidden, &f.lacValid, &f.lac, &f.cidValid, &f.cid, &f.rejectValid,
               &f.rejectDomain, &f.rejectCause, &f.networkValid, &f.mcc, &f.mnc, &egprsValid, &egprs, &dtmValid, &dtm)) {
        c.print();
        f.printCell();
        printPlmn(f.networkValid, f.mcc, f.mnc);
        if (egprsValid)
            g_print("\t\tE-GPRS supported: '%s'\n", yesNo(egprs));
        if (dtmValid)
            g_print("\t\tDual Transfer Mode supported: '%s'\n", yesNo(dtm));
    }
    guint16 geo;
    QmiNasCellBroadcastCapability broadcast;
    if (SI_GET(additional_gsm_system_info, &geo, &broadcast)) {
        printGeo(geo);
        printBroadcast(broadcast);
    }
    QmiNasCallBarringStatus cs, ps;
    if (SI_GET(gsm_call_barring_status, &cs, &ps))
        printBarring(cs, ps);
    QmiNasNetworkServiceDomain cipher;
    if (SI_GET(gsm_cipher_domain, &cipher))
        printCipher(cipher);
}

void printHs(gboolean callValid, QmiNasWcdmaHsService call, gboolean serviceValid, QmiNasWcdmaHsService service)
{
    if (callValid)
        g_print("\t\tHS call status: '%s'\n", orUnknown(qmi_nas_wcdma_hs_service_get_string(call)));
    if (serviceValid)
        g_print("\t\tHS service: '%s'\n", orUnknown(qmi_nas_wcdma_hs_service_get_string(service)));
}

void printWcdma(QmiMessageNasGetSystemInfoOutput* out)
{
    QmiNasServiceStatus status, trueStatus;
    gboolean preferred;
    if (!SI_GET(wcdma_service_status, &status, &trueStatus, &preferred))
        return;
    print3gppHeader("WCDMA service", status, trueStatus, preferred);
    CommonFields c;
    CellFields f;
    gboolean callValid, serviceValid, pscValid;
    QmiNasWcdmaHsService call, service;
    guint16 psc;
    if (SI_GET(wcdma_system_info_v2, &c.domainValid, &c.domain, &c.capabilityValid, &c.capability, &c.roamingValid,
               &c.roaming, &c.forbiddenValid, &c.forbidden, &f.lacValid, &f.lac, &f.cidValid, &f.cid, &f.rejectValid,
               &f.rejectDomain, &f.rejectCause, &f.networkValid, &f.mcc, &f.mnc, &callValid, &call, &serviceValid,
               &service, &pscValid, &psc)) {
        c.print();
        f.printCell();
        printPlmn(f.networkValid, f.mcc, f.mnc);
        printHs(callValid, call, serviceValid, service);
        if (pscValid)
            g_print("\t\tPrimary scrambling code: '%hu'\n", psc);
    }
    guint16 geo;
    QmiNasCellBroadcastCapability broadcast;
    if (SI_GET(additional_wcdma_system_info, &geo, &broadcast)) {
        printGeo(geo);
        printBroadcast(broadcast);
    }
    QmiNasCallBarringStatus cs, ps;
    if (SI_GET(wcdma_call_barring_status, &cs, &ps))
        printBarring(cs, ps);
    QmiNasNetworkServiceDomain cipher;
    if (SI_GET(wcdma_cipher_domain, &cipher))
        printCipher(cipher);
}

void printLte(QmiMessageNasGetSystemInfoOutput* out)
{
    QmiNasServiceStatus status, trueStatus;
    gboolean preferred;
    if (!SI_GET(lte_service_status, &status, &trueStatus, &preferred))
        return;
    print3gppHeader("LTE service", status, trueStatus, preferred);
    CommonFields c;
    CellFields f;
    gboolean tacValid;
    guint16 tac;
    if (SI_GET(lte_system_info_v2, &c.domainValid, &c.domain, &c.capabilityValid, &c.capability, &c.roamingValid,
               &c.roaming, &c.forbiddenValid, &c.forbidden, &f.lacValid, &f.lac, &f.cidValid, &f.cid, &f.rejectValid,
               &f.rejectDomain, &f.rejectCause, &f.networkValid, &f.mcc, &f.mnc, &tacValid, &tac)) {
        c.print();
        f.printCell();
        printPlmn(f.networkValid, f.mcc, f.mnc);
        if (tacValid)
            g_print("\t\tTracking Area Code: '%hu'\n", tac);
    }
    guint16 u16;
    if (SI_GET(additional_lte_system_info, &u16))
        printGeo(u16);
    gboolean flag;
    if (SI_GET(lte_voice_support, &flag))
        g_print("\t\tVoice support: '%s'\n", yesNo(flag));
    if (SI_GET(ims_voice_support, &flag))
        g_print("\t\tIMS voice support: '%s'\n", yesNo(flag));
    if (SI_GET(lte_embms_coverage_info_support, &flag))
        g_print("\t\teMBMS coverage info support: '%s'\n", yesNo(flag));
    if (SI_GET(lte_embms_coverage_info_trace_id, &u16))
        g_print("\t\teMBMS coverage info trace ID: '%hu'\n", u16);
    QmiNasLteCellAccessStatus access;
    if (SI_GET(lte_cell_access_status, &access))
        g_print("\t\tCell access: '%s'\n", orUnknown(qmi_nas_lte_cell_access_status_get_string(access)));
    QmiNasNetworkSelectionRegistrationRestriction restriction;
    if (SI_GET(network_selection_registration_restriction, &restriction))
        g_print("\t\tRegistration restriction: '%s'\n",
                orUnknown(qmi_nas_network_selection_registration_restriction_get_string(restriction)));
    QmiNasLteRegistrationDomain domain;
    if (SI_GET(lte_registration_domain, &domain))
        g_print("\t\tRegistration domain: '%s'\n", orUnknown(qmi_nas_lte_registration_domain_get_string(domain)));
    if (SI_GET(eutra_with_nr5g_availability, &flag))
        g_print("\t\t5G NSA Available: '%s'\n", yesNo(flag));
    if (SI_GET(dcnr_restriction_info, &flag))
        g_print("\t\tDCNR Restriction: '%s'\n", yesNo(flag));
}

void printTdScdma(QmiMessageNasGetSystemInfoOutput* out)
{
    QmiNasServiceStatus status, trueStatus;
    gboolean preferred;
    if (!SI_GET(td_scdma_service_status, &status, &trueStatus, &preferred))
        return;
    print3gppHeader("TD-SCDMA service", status, trueStatus, preferred);
    CommonFields c;
    CellFields f;
    gboolean callValid, serviceValid, paramValid, broadcastValid, csValid, psValid, cipherValid;
    QmiNasWcdmaHsService call, service;
    guint16 param;
    QmiNasCellBroadcastCapability broadcast;
    QmiNasCallBarringStatus cs, ps;
    QmiNasNetworkServiceDomain cipher;
    if (!SI_GET(td_scdma_system_info_v2, &c.domainValid, &c.domain, &c.capabilityValid, &c.capability,
                &c.roamingValid, &c.roaming, &c.forbiddenValid, &c.forbidden, &f.lacValid, &f.lac, &f.cidValid, &f.cid,
                &f.rejectValid, &f.rejectDomain, &f.rejectCause, &f.networkValid, &f.mcc, &f.mnc, &callValid, &call,
                &serviceValid, &service, &paramValid, &param, &broadcastValid, &broadcast, &csValid, &cs, &psValid, &ps,
                &cipherValid, &cipher))
        return;
    c.print();
    f.printCell();
    printPlmn(f.networkValid, f.mcc, f.mnc);
    printHs(callValid, call, serviceValid, service);
    if (paramValid)
        g_print("\t\tCell parameter ID: '%hu'\n", param);
    if (broadcastValid)
        printBroadcast(broadcast);
    if (csValid)
        g_print("\t\tCall barring status (CS): '%s'\n", barringText(cs));
    if (psValid)
        g_print("\t\tCall barring status (PS): '%s'\n", barringText(ps));
    if (cipherValid)
        printCipher(cipher);
}

void printNr5g(QmiMessageNasGetSystemInfoOutput* out)
{
    QmiNasServiceStatus status, trueStatus;
    gboolean preferred;
    if (SI_GET(nr5g_service_status_info, &status, &trueStatus, &preferred)) {
        print3gppHeader("5G SA service", status, trueStatus, preferred);
        CommonFields c;
        CellFields f;
        guint8 cause;
        gboolean tacValid;
        guint16 tac;
        if (SI_GET(nr5g_system_info, &c.domainValid, &c.domain, &c.capabilityValid, &c.capability, &c.roamingValid,
                   &c.roaming, &c.forbiddenValid, &c.forbidden, &f.lacValid, &f.lac, &f.cidValid, &f.cid,
                   &f.rejectValid, &f.rejectDomain, &cause, &f.networkValid, &f.mcc, &f.mnc, &tacValid, &tac)) {
            c.print();
            const gboolean rejectValid = f.rejectValid;
            f.rejectValid = FALSE;  // the 5G cause is printed as a plain number
            f.printCell();
            if (rejectValid)
                g_print("\t\tRegistration reject: '%s' (%u)\n", domainText(f.rejectDomain), static_cast<unsigned>(cause));
            printPlmn(f.networkValid, f.mcc, f.mnc);
            if (tacValid)
                g_print("\t\tTracking Area Code: '%hu'\n", tac);
        }
    }
    GArray* bytes = nullptr;
    // A code that is not exactly three bytes is not printed.
    if (SI_GET(nr5g_tracking_area_code, &bytes) && bytes && bytes->len == 3) {
        const auto* b = reinterpret_cast<const guint8*>(bytes->data);
        g_print("\t5GNR Tracking Area Code: '%u'\n", (static_cast<unsigned>(b[0]) << 16) | (b[1] << 8) | b[2]);
    }
    QmiNasSimRejectState reject;
    if (SI_GET(sim_reject_info, &reject))
        g_print("\tSIM reject info: '%s'\n", orUnknown(qmi_nas_sim_reject_state_get_string(reject)));
}

// "1, 131": the band numbers of four 64-bit masks (bit i of mask k is band 64k + i + 1).
std::string bandList(const guint64 (&masks)[4])
{
    std::string text;
    for (unsigned k = 0; k < 4; ++k)
        for (unsigned i = 0; i < 64; ++i)
            if (masks[k] & (G_GUINT64_CONSTANT(1) << i))
                text += (text.empty() ? "" : ", ") + std::to_string(64 * k + i + 1);
    return text;
}

}  // namespace

void QMIDeviceCtl::getSystemInfo()
{
    query<bool>(QMI_SERVICE_NAS, "Timeout get system info request", m_actionAccepted, false,
                [this](QmiClient* c, Call* call) {
                    qmi_client_nas_get_system_info(QMI_CLIENT_NAS(c), nullptr, m_timeout, m_cancellable,
                                                   reinterpret_cast<GAsyncReadyCallback>(get_system_info_ready), call);
                });
}

void QMIDeviceCtl::get_system_info_ready(QmiClientNas* client, GAsyncResult* res, gpointer userData)
{
    auto* call = static_cast<Call*>(userData);
    QMIDeviceCtl* self = call->ctl;
    GError* error = nullptr;
    QmiMessageNasGetSystemInfoOutput* out = acceptReply(call, qmi_client_nas_get_system_info_finish(client, res, &error), &error,
                                     qmi_message_nas_get_system_info_output_get_result, qmi_message_nas_get_system_info_output_unref,
                                     "error: operation failed: %s\n", "error: couldn't get system info: %s\n", true);
    if (!out)
        return;
    g_print("[%s] Successfully got system info:\n", qmi_device_get_path_display(self->m_device));
    printCdma(out);
    printHdr(out);
    printGsm(out);
    printWcdma(out);
    printLte(out);
    printTdScdma(out);
    printNr5g(out);
    qmi_message_nas_get_system_info_output_unref(out);
    finishCall(call);
}

QMIDeviceCtl::TechnologyPreference QMIDeviceCtl::getTechnologyPreference()
{
    return query<TechnologyPreference>(
        QMI_SERVICE_NAS, "Timeout get technology preference request", m_technologyPreference, {},
        [this](QmiClient* c, Call* call) {
            qmi_client_nas_get_technology_preference(QMI_CLIENT_NAS(c), nullptr, m_timeout, m_cancellable,
                                                     reinterpret_cast<GAsyncReadyCallback>(get_technology_preference_ready),
                                                     call);
        });
}

void QMIDeviceCtl::get_technology_preference_ready(QmiClientNas* client, GAsyncResult* res, gpointer userData)
{
    auto* call = static_cast<Call*>(userData);
    QMIDeviceCtl* self = call->ctl;
    GError* error = nullptr;
    QmiMessageNasGetTechnologyPreferenceOutput* out = acceptReply(call, qmi_client_nas_get_technology_preference_finish(client, res, &error), &error,
                                     qmi_message_nas_get_technology_preference_output_get_result, qmi_message_nas_get_technology_preference_output_unref,
                                     "error: operation failed: %s\n", "error: couldn't get technology preference: %s\n", true);
    if (!out)
        return;
    TechnologyPreference got;
    QmiNasRadioTechnologyPreference active, persistent;
    QmiNasPreferenceDuration duration;
    if (qmi_message_nas_get_technology_preference_output_get_active(out, &active, &duration, nullptr)) {
        got.activeMask = active;
        got.duration = duration;
        got.activeText = maskText(qmi_nas_radio_technology_preference_build_string_from_mask(active));
        got.durationText = orUnknown(qmi_nas_preference_duration_get_string(duration));
        g_print("[%s] Successfully got technology preference\n\tActive: '%s', duration: '%s'\n",
                qmi_device_get_path_display(self->m_device), got.activeText.c_str(), got.durationText.c_str());
    } else
        g_print("[%s] Successfully got technology preference\n", qmi_device_get_path_display(self->m_device));
    if (qmi_message_nas_get_technology_preference_output_get_persistent(out, &persistent, nullptr)) {
        got.persistentValid = true;
        got.persistentMask = persistent;
        g_print("\tPersistent: '%s'\n", maskText(qmi_nas_radio_technology_preference_build_string_from_mask(persistent)).c_str());
    }
    qmi_message_nas_get_technology_preference_output_unref(out);
    finishCall(call, [self, got = std::move(got)] { self->m_technologyPreference = got; });
}

void QMIDeviceCtl::getSystemSelectionPreference()
{
    query<bool>(QMI_SERVICE_NAS, "Timeout get system selection preference request", m_actionAccepted, false,
                [this](QmiClient* c, Call* call) {
                    qmi_client_nas_get_system_selection_preference(
                        QMI_CLIENT_NAS(c), nullptr, m_timeout, m_cancellable,
                        reinterpret_cast<GAsyncReadyCallback>(get_system_selection_preference_ready), call);
                });
}

void QMIDeviceCtl::get_system_selection_preference_ready(QmiClientNas* client, GAsyncResult* res, gpointer userData)
{
    auto* call = static_cast<Call*>(userData);
    QMIDeviceCtl* self = call->ctl;
    GError* error = nullptr;
    QmiMessageNasGetSystemSelectionPreferenceOutput* out = acceptReply(call, qmi_client_nas_get_system_selection_preference_finish(client, res, &error), &error,
                                     qmi_message_nas_get_system_selection_preference_output_get_result, qmi_message_nas_get_system_selection_preference_output_unref,
                                     "error: operation failed: %s\n", "error: couldn't get system_selection preference: %s\n", true);
    if (!out)
        return;
    g_print("[%s] Successfully got system selection preference\n", qmi_device_get_path_display(self->m_device));
    gboolean flag;
    if (SSP_GET(emergency_mode, &flag))
        g_print("\tEmergency mode: '%s'\n", yesNo(flag));
    QmiNasRatModePreference mode;
    if (SSP_GET(mode_preference, &mode))
        g_print("\tMode preference: '%s'\n", maskText(qmi_nas_rat_mode_preference_build_string_from_mask(mode)).c_str());
    if (SSP_GET(disabled_modes, &mode))
        g_print("\tDisabled modes: '%s'\n", maskText(qmi_nas_rat_mode_preference_build_string_from_mask(mode)).c_str());
    QmiNasBandPreference band;
    if (SSP_GET(band_preference, &band))
        g_print("\tBand preference: '%s'\n", maskText(qmi_nas_band_preference_build_string_from_mask(band)).c_str());
    QmiNasLteBandPreference lteBand;
    if (SSP_GET(lte_band_preference, &lteBand))
        g_print("\tLTE band preference: '%s'\n",
                maskText(qmi_nas_lte_band_preference_build_string_from_mask(lteBand)).c_str());
    guint64 masks[4];
    if (SSP_GET(extended_lte_band_preference, &masks[0], &masks[1], &masks[2], &masks[3]))
        g_print("\tLTE band preference (extended): '%s'\n", bandList(masks).c_str());
    QmiNasTdScdmaBandPreference tdBand;
    if (SSP_GET(td_scdma_band_preference, &tdBand))
        g_print("\tTD-SCDMA band preference: '%s'\n",
                maskText(qmi_nas_td_scdma_band_preference_build_string_from_mask(tdBand)).c_str());
    QmiNasCdmaPrlPreference prl;
    if (SSP_GET(cdma_prl_preference, &prl))
        g_print("\tCDMA PRL preference: '%s'\n", orUnknown(qmi_nas_cdma_prl_preference_get_string(prl)));
    QmiNasRoamingPreference roaming;
    if (SSP_GET(roaming_preference, &roaming))
        g_print("\tRoaming preference: '%s'\n", orUnknown(qmi_nas_roaming_preference_get_string(roaming)));
    QmiNasNetworkSelectionPreference selection;
    if (SSP_GET(network_selection_preference, &selection))
        g_print("\tNetwork selection preference: '%s'\n",
                orUnknown(qmi_nas_network_selection_preference_get_string(selection)));
    QmiNasServiceDomainPreference domain;
    if (SSP_GET(service_domain_preference, &domain))
        g_print("\tService domain preference: '%s'\n", orUnknown(qmi_nas_service_domain_preference_get_string(domain)));
    QmiNasGsmWcdmaAcquisitionOrderPreference order;
    if (SSP_GET(gsm_wcdma_acquisition_order_preference, &order))
        g_print("\tGSM/WCDMA acquisition order preference: '%s'\n",
                orUnknown(qmi_nas_gsm_wcdma_acquisition_order_preference_get_string(order)));
    QmiNasUsagePreference usage;
    if (SSP_GET(usage_preference, &usage))
        g_print("\tUsage preference: '%s'\n", orUnknown(qmi_nas_usage_preference_get_string(usage)));
    QmiNasVoiceDomainPreference voice;
    if (SSP_GET(voice_domain_preference, &voice))
        g_print("\tVoice domain preference: '%s'\n", orUnknown(qmi_nas_voice_domain_preference_get_string(voice)));
    QmiNasNetworkSelectionRegistrationRestriction restriction;
    if (SSP_GET(network_selection_registration_restriction, &restriction))
        g_print("\tRegistration restriction: '%s'\n",
                orUnknown(qmi_nas_network_selection_registration_restriction_get_string(restriction)));
    guint16 mcc, mnc;
    if (SSP_GET(manual_network_selection, &mcc, &mnc, &flag))
        g_print("\tManual network selection:\n\t\tMCC: '%hu'\n\t\tMNC: '%hu'\n\t\tMCC with PCS digit: '%s'\n", mcc, mnc,
                yesNo(flag));
    GArray* radios = nullptr;
    if (SSP_GET(acquisition_order_preference, &radios)) {
        std::string text;
        for (guint i = 0; radios && i < radios->len; ++i)
            text += std::string(i ? ", " : "") +
                    orUnknown(qmi_nas_radio_interface_get_string(g_array_index(radios, QmiNasRadioInterface, i)));
        g_print("\tAcquisition order preference: '%s'\n", text.c_str());
    }
    qmi_message_nas_get_system_selection_preference_output_unref(out);
    finishCall(call);
}

bool QMIDeviceCtl::setSystemSelectionPreference(QmiNasRatModePreference modePreference)
{
    return action(QMI_SERVICE_NAS, "Timeout set system selection preference request",
                  [this, modePreference](QmiClient* c, Call* call) {
                      QmiMessageNasSetSystemSelectionPreferenceInput* in =
                          qmi_message_nas_set_system_selection_preference_input_new();
                      qmi_message_nas_set_system_selection_preference_input_set_mode_preference(in, modePreference,
                                                                                                nullptr);
                      qmi_client_nas_set_system_selection_preference(
                          QMI_CLIENT_NAS(c), in, m_timeout, m_cancellable,
                          reinterpret_cast<GAsyncReadyCallback>(set_system_selection_preference_ready), call);
                      qmi_message_nas_set_system_selection_preference_input_unref(in);
                  });
}

void QMIDeviceCtl::set_system_selection_preference_ready(QmiClientNas* client, GAsyncResult* res, gpointer userData)
{
    auto* call = static_cast<Call*>(userData);
    QMIDeviceCtl* self = call->ctl;
    GError* error = nullptr;
    // A refusal is reported as a failure, not as a success.
    QmiMessageNasSetSystemSelectionPreferenceOutput* out =
        acceptReply(call, qmi_client_nas_set_system_selection_preference_finish(client, res, &error), &error,
                    qmi_message_nas_set_system_selection_preference_output_get_result,
                    qmi_message_nas_set_system_selection_preference_output_unref, "error: operation failed: %s\n",
                    "error: couldn't set system_selection preference: %s\n", true);
    if (!out)
        return;
    qmi_message_nas_set_system_selection_preference_output_unref(out);
    finishCall(call, [self] { self->m_actionAccepted = true; });
}
