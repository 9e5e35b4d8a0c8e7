// NAS system information, technology and system-selection preferences. These
// reports go to standard output (g_print) and their errors to standard error
// (g_printerr), not through the logger.

#include <string>

#include "qmi_helpers.h"
#include "tarvex/qmi_device_ctl.h"

using tarvex::Logger;
using tarvex::level;
using namespace qmihelpers;

// Follows the same convention as the other NAS getters: the element's out-parameters plus a
// trailing null GError, read from a local named out. The boolean result tells whether the reply
// carried that element.
#define SI_GET(element, ...) qmi_message_nas_get_system_info_output_get_##element(out, __VA_ARGS__, nullptr)
// Used only by get_system_selection_preference_ready, whose local out has the selection-preference
// output type.
#define SSP_GET(element, ...) \
    qmi_message_nas_get_system_selection_preference_output_get_##element(out, __VA_ARGS__, nullptr)

namespace {

// The three lookups take uint32_t so that Wire values and plain fields can both be passed. Each
// one casts back to the libqmi enum before asking for its name.
const char* domainText(uint32_t d)
{
    return orUnknown(qmi_nas_network_service_domain_get_string(static_cast<QmiNasNetworkServiceDomain>(d)));
}
const char* statusText(uint32_t s)
{
    return orUnknown(qmi_nas_service_status_get_string(static_cast<QmiNasServiceStatus>(s)));
}
const char* barringText(uint32_t s)
{
    return orUnknown(qmi_nas_call_barring_status_get_string(static_cast<QmiNasCallBarringStatus>(s)));
}

// The lines shared by the sections of the system-info report; each printed
// only when the reply marks its value valid.
struct CommonFields {
    // The members follow the order of the first eight out-parameters of every *_system_info
    // getter, so each section passes them straight through. Each value is printed only if its
    // Valid flag came back TRUE.
    gboolean domainValid = FALSE;
    Wire<QmiNasNetworkServiceDomain> domain;
    gboolean capabilityValid = FALSE;
    Wire<QmiNasNetworkServiceDomain> capability;
    gboolean roamingValid = FALSE;
    Wire<QmiNasRoamingStatus> roaming;
    gboolean forbiddenValid = FALSE;
    gboolean forbidden = FALSE;

    void print() const
    {
        if (domainValid)
            g_print("\t\tDomain: '%s'\n", domainText(domain.value));
        if (capabilityValid)
            g_print("\t\tService capability: '%s'\n", domainText(capability.value));
        if (roamingValid)
            g_print("\t\tRoaming status: '%s'\n", orUnknown(qmi_nas_roaming_status_get_string(roaming.e())));
        if (forbiddenValid)
            g_print("\t\tForbidden: '%s'\n", yesNo(forbidden));
    }
};

// Holds the location, cell and reject fields that the GSM, WCDMA, LTE, TD-SCDMA and 5G system-info
// getters return in the same order after CommonFields. mcc and mnc are left for printPlmn rather
// than printCell.
struct CellFields {
    gboolean lacValid = FALSE;
    guint16 lac = 0;
    gboolean cidValid = FALSE;
    guint32 cid = 0;
    gboolean rejectValid = FALSE;
    Wire<QmiNasNetworkServiceDomain> rejectDomain;
    Wire<QmiNasRejectCause> rejectCause;
    gboolean networkValid = FALSE;
    const gchar* mcc = nullptr;
    const gchar* mnc = nullptr;

    void printCell() const
    {
        if (lacValid)
            g_print("\t\tLocation Area Code: '%hu'\n", lac);
        if (cidValid)
            g_print("\t\tCell ID: '%u'\n", cid);
        // The reject line needs both rejectDomain and rejectCause, which the getter fills together
        // under the single rejectValid flag.
        if (rejectValid)
            g_print("\t\tRegistration reject: '%s' (%s)\n", domainText(rejectDomain.value),
                    orUnknown(qmi_nas_reject_cause_get_string(rejectCause.e())));
    }
};

void printPlmn(gboolean valid, const gchar* mcc, const gchar* mnc)
{
    // A missing or null code prints nothing at all, not even the MCC.
    if (!valid || !mcc || !mnc)
        return;
    // The precision caps the output at three characters, so the MCC is printed from its first
    // three bytes without relying on a terminator.
    g_print("\t\tMCC: '%.3s'\n", mcc);
    // A third MNC byte of 0xFF is taken as a two-digit MNC: the bytes '0','1',0xFF print as 01,
    // while '0','1','2' print as 012.
    if (static_cast<guint8>(mnc[2]) == 0xFF)
        g_print("\t\tMNC: '%.2s'\n", mnc);
    else
        g_print("\t\tMNC: '%.3s'\n", mnc);
}

void printGeo(guint16 index)
{
    // 0xFFFF is treated as no index and prints no line; every section that reads an additional geo
    // index goes through here.
    if (index != 0xFFFF)
        g_print("\t\tGeo system index: '%hu'\n", index);
}

// This is the shared header of the 3GPP-style sections, which report a true status besides the
// status. The CDMA 1x and HDR sections print their own header without it.
void print3gppHeader(const char* name, uint32_t status, uint32_t trueStatus, gboolean preferred)
{
    g_print("\t%s:\n\t\tStatus: '%s'\n\t\tTrue Status: '%s'\n\t\tPreferred data path: '%s'\n", name, statusText(status),
            statusText(trueStatus), yesNo(preferred));
}

void printCdma(QmiMessageNasGetSystemInfoOutput* out)
{
    Wire<QmiNasServiceStatus> status;
    gboolean preferred;
    // Without the service-status element the whole CDMA section is skipped, including the
    // additional info below.
    if (!SI_GET(cdma_service_status, status.out(), &preferred))
        return;
    g_print("\tCDMA 1x service:\n\t\tStatus: '%s'\n\t\tPreferred data path: '%s'\n", statusText(status.value), yesNo(preferred));
    CommonFields c;
    gboolean prlValid, prl, pRevValid, bsPRevValid, concurrentValid, concurrent, sidValid, bsValid, zoneValid, netValid;
    guint8 pRev, bsPRev;
    guint16 sid, nid, bsId, zone;
    gint32 lat, lon;
    const gchar *mcc = nullptr, *mnc = nullptr;
    // The locals receive the getter's out-parameters in the order it takes them. nid shares the
    // SID flag and the coordinates share the base-station flag, so they are printed under those
    // flags.
    if (SI_GET(cdma_system_info, &c.domainValid, c.domain.out(), &c.capabilityValid, c.capability.out(), &c.roamingValid,
               c.roaming.out(), &c.forbiddenValid, &c.forbidden, &prlValid, &prl, &pRevValid, &pRev, &bsPRevValid, &bsPRev,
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
    // This is printed whenever the service status was present, even if cdma_system_info was not.
    guint16 geo, period;
    if (SI_GET(additional_cdma_system_info, &geo, &period)) {
        printGeo(geo);
        // 0xFFFF means no registration period, as with the geo index.
        if (period != 0xFFFF)
            g_print("\t\tRegistration period: '%hu'\n", period);
    }
}

void printHdr(QmiMessageNasGetSystemInfoOutput* out)
{
    Wire<QmiNasServiceStatus> status;
    gboolean preferred;
    // As in the CDMA section, everything here depends on the HDR service-status element.
    if (!SI_GET(hdr_service_status, status.out(), &preferred))
        return;
    g_print("\tCDMA 1xEV-DO (HDR) service:\n\t\tStatus: '%s'\n\t\tPreferred data path: '%s'\n", statusText(status.value),
            yesNo(preferred));
    CommonFields c;
    gboolean prlValid, prl, personalityValid, revisionValid, idValid;
    Wire<QmiNasHdrPersonality> personality;
    Wire<QmiNasHdrProtocolRevision> revision;
    const gchar* systemId = nullptr;
    if (SI_GET(hdr_system_info, &c.domainValid, c.domain.out(), &c.capabilityValid, c.capability.out(), &c.roamingValid,
               c.roaming.out(), &c.forbiddenValid, &c.forbidden, &prlValid, &prl, &personalityValid, personality.out(),
               &revisionValid, revision.out(), &idValid, &systemId)) {
        c.print();
        if (prlValid)
            g_print("\t\tPRL match: '%s'\n", yesNo(prl));
        if (personalityValid)
            g_print("\t\tPersonality: '%s'\n", orUnknown(qmi_nas_hdr_personality_get_string(personality.e())));
        if (revisionValid)
            g_print("\t\tProtocol revision: '%s'\n", orUnknown(qmi_nas_hdr_protocol_revision_get_string(revision.e())));
        if (idValid)
            g_print("\t\tIS-856 system ID: '%s'\n", systemId ? systemId : "");
    }
    guint16 geo;
    if (SI_GET(additional_hdr_system_info, &geo))
        printGeo(geo);
}

void printBroadcast(uint32_t b)
{
    // Shared by GSM, WCDMA and TD-SCDMA; the value is cast back to the libqmi capability enum to
    // get its name.
    g_print("\t\tCell broadcast support: '%s'\n",
            orUnknown(qmi_nas_cell_broadcast_capability_get_string(static_cast<QmiNasCellBroadcastCapability>(b))));
}
void printBarring(uint32_t cs, uint32_t ps)
{
    g_print("\t\tCall barring status (CS): '%s'\n", barringText(cs));
    g_print("\t\tCall barring status (PS): '%s'\n", barringText(ps));
}
void printCipher(uint32_t d)
{
    g_print("\t\tCipher Domain: '%s'\n", domainText(d));
}

void printGsm(QmiMessageNasGetSystemInfoOutput* out)
{
    Wire<QmiNasServiceStatus> status, trueStatus;
    gboolean preferred;
    // GSM takes three service-status values, one more than CDMA, and prints them through
    // print3gppHeader.
    if (!SI_GET(gsm_service_status, status.out(), trueStatus.out(), &preferred))
        return;
    print3gppHeader("GSM service", status.value, trueStatus.value, preferred);
    CommonFields c;
    CellFields f;
    gboolean egprsValid, egprs, dtmValid, dtm;
    // The v2 getter returns CommonFields, CellFields and the two GSM-only flags in one call, in
    // that order.
    if (SI_GET(gsm_system_info_v2, &c.domainValid, c.domain.out(), &c.capabilityValid, c.capability.out(), &c.roamingValid,
               c.roaming.out(), &c.forbiddenValid, &c.forbidden, &f.lacValid, &f.lac, &f.cidValid, &f.cid, &f.rejectValid,
               f.rejectDomain.out(), f.rejectCause.out(), &f.networkValid, &f.mcc, &f.mnc, &egprsValid, &egprs, &dtmValid, &dtm)) {
        c.print();
        f.printCell();
        printPlmn(f.networkValid, f.mcc, f.mnc);
        if (egprsValid)
            g_print("\t\tE-GPRS supported: '%s'\n", yesNo(egprs));
        if (dtmValid)
            g_print("\t\tDual Transfer Mode supported: '%s'\n", yesNo(dtm));
    }
    // The geo index and the broadcast capability come together from one element; barring and
    // cipher then each come from their own element.
    guint16 geo;
    Wire<QmiNasCellBroadcastCapability> broadcast;
    if (SI_GET(additional_gsm_system_info, &geo, broadcast.out())) {
        printGeo(geo);
        printBroadcast(broadcast.value);
    }
    Wire<QmiNasCallBarringStatus> cs, ps;
    if (SI_GET(gsm_call_barring_status, cs.out(), ps.out()))
        printBarring(cs.value, ps.value);
    Wire<QmiNasNetworkServiceDomain> cipher;
    if (SI_GET(gsm_cipher_domain, cipher.out()))
        printCipher(cipher.value);
}

void printHs(gboolean callValid, uint32_t call, gboolean serviceValid, uint32_t service)
{
    // Both values go through the WCDMA HS service name table, so they share its names.
    if (callValid)
        g_print("\t\tHS call status: '%s'\n",
                orUnknown(qmi_nas_wcdma_hs_service_get_string(static_cast<QmiNasWcdmaHsService>(call))));
    if (serviceValid)
        g_print("\t\tHS service: '%s'\n",
                orUnknown(qmi_nas_wcdma_hs_service_get_string(static_cast<QmiNasWcdmaHsService>(service))));
}

void printWcdma(QmiMessageNasGetSystemInfoOutput* out)
{
    Wire<QmiNasServiceStatus> status, trueStatus;
    gboolean preferred;
    if (!SI_GET(wcdma_service_status, status.out(), trueStatus.out(), &preferred))
        return;
    print3gppHeader("WCDMA service", status.value, trueStatus.value, preferred);
    CommonFields c;
    CellFields f;
    gboolean callValid, serviceValid, pscValid;
    Wire<QmiNasWcdmaHsService> call, service;
    guint16 psc;
    // The layout matches GSM: the shared fields first, then the HS call status, the HS service and
    // the primary scrambling code.
    if (SI_GET(wcdma_system_info_v2, &c.domainValid, c.domain.out(), &c.capabilityValid, c.capability.out(), &c.roamingValid,
               c.roaming.out(), &c.forbiddenValid, &c.forbidden, &f.lacValid, &f.lac, &f.cidValid, &f.cid, &f.rejectValid,
               f.rejectDomain.out(), f.rejectCause.out(), &f.networkValid, &f.mcc, &f.mnc, &callValid, call.out(), &serviceValid,
               service.out(), &pscValid, &psc)) {
        c.print();
        f.printCell();
        printPlmn(f.networkValid, f.mcc, f.mnc);
        printHs(callValid, call.value, serviceValid, service.value);
        if (pscValid)
            g_print("\t\tPrimary scrambling code: '%hu'\n", psc);
    }
    guint16 geo;
    Wire<QmiNasCellBroadcastCapability> broadcast;
    if (SI_GET(additional_wcdma_system_info, &geo, broadcast.out())) {
        printGeo(geo);
        printBroadcast(broadcast.value);
    }
    Wire<QmiNasCallBarringStatus> cs, ps;
    if (SI_GET(wcdma_call_barring_status, cs.out(), ps.out()))
        printBarring(cs.value, ps.value);
    Wire<QmiNasNetworkServiceDomain> cipher;
    if (SI_GET(wcdma_cipher_domain, cipher.out()))
        printCipher(cipher.value);
}

void printLte(QmiMessageNasGetSystemInfoOutput* out)
{
    Wire<QmiNasServiceStatus> status, trueStatus;
    gboolean preferred;
    if (!SI_GET(lte_service_status, status.out(), trueStatus.out(), &preferred))
        return;
    print3gppHeader("LTE service", status.value, trueStatus.value, preferred);
    CommonFields c;
    CellFields f;
    gboolean tacValid;
    guint16 tac;
    // The LTE form ends with the tracking area code instead of the GSM or WCDMA extras.
    if (SI_GET(lte_system_info_v2, &c.domainValid, c.domain.out(), &c.capabilityValid, c.capability.out(), &c.roamingValid,
               c.roaming.out(), &c.forbiddenValid, &c.forbidden, &f.lacValid, &f.lac, &f.cidValid, &f.cid, &f.rejectValid,
               f.rejectDomain.out(), f.rejectCause.out(), &f.networkValid, &f.mcc, &f.mnc, &tacValid, &tac)) {
        c.print();
        f.printCell();
        printPlmn(f.networkValid, f.mcc, f.mnc);
        if (tacValid)
            g_print("\t\tTracking Area Code: '%hu'\n", tac);
    }
    // u16 serves both the geo index and the eMBMS trace ID, and flag serves every yes/no element
    // below. Each getter overwrites them before printing.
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
    Wire<QmiNasLteCellAccessStatus> access;
    if (SI_GET(lte_cell_access_status, access.out()))
        g_print("\t\tCell access: '%s'\n", orUnknown(qmi_nas_lte_cell_access_status_get_string(access.e())));
    Wire<QmiNasNetworkSelectionRegistrationRestriction> restriction;
    if (SI_GET(network_selection_registration_restriction, restriction.out()))
        g_print("\t\tRegistration restriction: '%s'\n",
                orUnknown(qmi_nas_network_selection_registration_restriction_get_string(restriction.e())));
    Wire<QmiNasLteRegistrationDomain> domain;
    if (SI_GET(lte_registration_domain, domain.out()))
        g_print("\t\tRegistration domain: '%s'\n", orUnknown(qmi_nas_lte_registration_domain_get_string(domain.e())));
    if (SI_GET(eutra_with_nr5g_availability, &flag))
        g_print("\t\t5G NSA Available: '%s'\n", yesNo(flag));
    if (SI_GET(dcnr_restriction_info, &flag))
        g_print("\t\tDCNR Restriction: '%s'\n", yesNo(flag));
}

void printTdScdma(QmiMessageNasGetSystemInfoOutput* out)
{
    Wire<QmiNasServiceStatus> status, trueStatus;
    gboolean preferred;
    if (!SI_GET(td_scdma_service_status, status.out(), trueStatus.out(), &preferred))
        return;
    print3gppHeader("TD-SCDMA service", status.value, trueStatus.value, preferred);
    CommonFields c;
    CellFields f;
    gboolean callValid, serviceValid, paramValid, broadcastValid, csValid, psValid, cipherValid;
    Wire<QmiNasWcdmaHsService> call, service;
    guint16 param;
    Wire<QmiNasCellBroadcastCapability> broadcast;
    Wire<QmiNasCallBarringStatus> cs, ps;
    Wire<QmiNasNetworkServiceDomain> cipher;
    // Unlike GSM and WCDMA, TD-SCDMA returns broadcast, barring and cipher inside this one
    // element, each with its own Valid flag. If the element is missing, nothing after the header
    // is printed.
    if (!SI_GET(td_scdma_system_info_v2, &c.domainValid, c.domain.out(), &c.capabilityValid, c.capability.out(),
                &c.roamingValid, c.roaming.out(), &c.forbiddenValid, &c.forbidden, &f.lacValid, &f.lac, &f.cidValid, &f.cid,
                &f.rejectValid, f.rejectDomain.out(), f.rejectCause.out(), &f.networkValid, &f.mcc, &f.mnc, &callValid, call.out(),
                &serviceValid, service.out(), &paramValid, &param, &broadcastValid, broadcast.out(), &csValid, cs.out(), &psValid, ps.out(),
                &cipherValid, cipher.out()))
        return;
    c.print();
    f.printCell();
    printPlmn(f.networkValid, f.mcc, f.mnc);
    printHs(callValid, call.value, serviceValid, service.value);
    if (paramValid)
        g_print("\t\tCell parameter ID: '%hu'\n", param);
    if (broadcastValid)
        printBroadcast(broadcast.value);
    // CS and PS barring are printed one at a time, each under its own flag, instead of through
    // printBarring.
    if (csValid)
        g_print("\t\tCall barring status (CS): '%s'\n", barringText(cs.value));
    if (psValid)
        g_print("\t\tCall barring status (PS): '%s'\n", barringText(ps.value));
    if (cipherValid)
        printCipher(cipher.value);
}

void printNr5g(QmiMessageNasGetSystemInfoOutput* out)
{
    Wire<QmiNasServiceStatus> status, trueStatus;
    gboolean preferred;
    // Only the service status gates this block; the tracking area code and SIM reject info below
    // print even when it is absent.
    if (SI_GET(nr5g_service_status_info, status.out(), trueStatus.out(), &preferred)) {
        print3gppHeader("5G SA service", status.value, trueStatus.value, preferred);
        CommonFields c;
        CellFields f;
        guint8 cause;
        gboolean tacValid;
        guint16 tac;
        // The 5G getter hands back the reject cause as a plain guint8 rather than a
        // QmiNasRejectCause, which is why rejectCause in f stays unfilled here.
        if (SI_GET(nr5g_system_info, &c.domainValid, c.domain.out(), &c.capabilityValid, c.capability.out(), &c.roamingValid,
                   c.roaming.out(), &c.forbiddenValid, &c.forbidden, &f.lacValid, &f.lac, &f.cidValid, &f.cid,
                   &f.rejectValid, f.rejectDomain.out(), &cause, &f.networkValid, &f.mcc, &f.mnc, &tacValid, &tac)) {
            c.print();
            // The flag is kept aside because the next line clears it, so that printCell skips its
            // own reject line, whose cause would come from the unfilled rejectCause.
            const gboolean rejectValid = f.rejectValid;
            f.rejectValid = FALSE;  // the 5G cause is printed as a plain number
            f.printCell();
            if (rejectValid)
                g_print("\t\tRegistration reject: '%s' (%u)\n", domainText(f.rejectDomain.value), static_cast<unsigned>(cause));
            printPlmn(f.networkValid, f.mcc, f.mnc);
            if (tacValid)
                g_print("\t\tTracking Area Code: '%hu'\n", tac);
        }
    }
    GArray* bytes = nullptr;
    // A code that is not exactly three bytes is not printed.
    if (SI_GET(nr5g_tracking_area_code, &bytes) && bytes && bytes->len == 3) {
        const auto* b = reinterpret_cast<const guint8*>(bytes->data);
        // The three bytes form a big-endian number, so 0x01, 0x02, 0x03 prints as 66051.
        g_print("\t5GNR Tracking Area Code: '%u'\n", (static_cast<unsigned>(b[0]) << 16) | (b[1] << 8) | b[2]);
    }
    Wire<QmiNasSimRejectState> reject;
    if (SI_GET(sim_reject_info, reject.out()))
        g_print("\tSIM reject info: '%s'\n", orUnknown(qmi_nas_sim_reject_state_get_string(reject.e())));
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
    // The reply is only printed; nothing from it is stored.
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
    g_print("[%s] Successfully got system info:\n", pathOf(self->m_device));
    // Each printer checks for its own elements, so a technology the reply lacks adds no lines. The
    // order of these calls is the order of the report.
    printCdma(out);
    printHdr(out);
    printGsm(out);
    printWcdma(out);
    printLte(out);
    printTdScdma(out);
    printNr5g(out);
    // The strings and arrays the printers read belong to out, so it is released only after the
    // last section.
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
    // Unlike the signal queries, got starts default-constructed, so a field the reply leaves out
    // does not keep an older value.
    TechnologyPreference got;
    Wire<QmiNasRadioTechnologyPreference> active, persistent;
    Wire<QmiNasPreferenceDuration> duration;
    // Mask and duration arrive in one element. Without it only the header line is printed and the
    // active fields keep their defaults.
    if (qmi_message_nas_get_technology_preference_output_get_active(out, active.out(), duration.out(), nullptr)) {
        got.activeMask = active.value;
        got.duration = duration.value;
        got.activeText = maskText(qmi_nas_radio_technology_preference_build_string_from_mask(active.e()));
        got.durationText = orUnknown(qmi_nas_preference_duration_get_string(duration.e()));
        g_print("[%s] Successfully got technology preference\n\tActive: '%s', duration: '%s'\n",
                pathOf(self->m_device), got.activeText.c_str(), got.durationText.c_str());
    } else
        g_print("[%s] Successfully got technology preference\n", pathOf(self->m_device));
    // persistentValid tells readers of m_technologyPreference whether persistentMask came from
    // this reply.
    if (qmi_message_nas_get_technology_preference_output_get_persistent(out, persistent.out(), nullptr)) {
        got.persistentValid = true;
        got.persistentMask = persistent.value;
        g_print("\tPersistent: '%s'\n", maskText(qmi_nas_radio_technology_preference_build_string_from_mask(persistent.e())).c_str());
    }
    qmi_message_nas_get_technology_preference_output_unref(out);
    // The stored preference is replaced only through the closure given to finishCall.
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
    g_print("[%s] Successfully got system selection preference\n", pathOf(self->m_device));
    gboolean flag;
    if (SSP_GET(emergency_mode, &flag))
        g_print("\tEmergency mode: '%s'\n", yesNo(flag));
    // mode first receives the mode preference and then the disabled modes; each getter overwrites
    // it before printing.
    Wire<QmiNasRatModePreference> mode;
    if (SSP_GET(mode_preference, mode.out()))
        g_print("\tMode preference: '%s'\n", maskText(qmi_nas_rat_mode_preference_build_string_from_mask(mode.e())).c_str());
    if (SSP_GET(disabled_modes, mode.out()))
        g_print("\tDisabled modes: '%s'\n", maskText(qmi_nas_rat_mode_preference_build_string_from_mask(mode.e())).c_str());
    Wire<QmiNasBandPreference> band;
    if (SSP_GET(band_preference, band.out()))
        g_print("\tBand preference: '%s'\n", maskText(qmi_nas_band_preference_build_string_from_mask(band.e())).c_str());
    Wire<QmiNasLteBandPreference> lteBand;
    if (SSP_GET(lte_band_preference, lteBand.out()))
        g_print("\tLTE band preference: '%s'\n",
                maskText(qmi_nas_lte_band_preference_build_string_from_mask(lteBand.e())).c_str());
    // The extended element carries four 64-bit masks, which bandList turns into band numbers.
    guint64 masks[4];
    if (SSP_GET(extended_lte_band_preference, &masks[0], &masks[1], &masks[2], &masks[3]))
        g_print("\tLTE band preference (extended): '%s'\n", bandList(masks).c_str());
    Wire<QmiNasTdScdmaBandPreference> tdBand;
    if (SSP_GET(td_scdma_band_preference, tdBand.out()))
        g_print("\tTD-SCDMA band preference: '%s'\n",
                maskText(qmi_nas_td_scdma_band_preference_build_string_from_mask(tdBand.e())).c_str());
    Wire<QmiNasCdmaPrlPreference> prl;
    if (SSP_GET(cdma_prl_preference, prl.out()))
        g_print("\tCDMA PRL preference: '%s'\n", orUnknown(qmi_nas_cdma_prl_preference_get_string(prl.e())));
    Wire<QmiNasRoamingPreference> roaming;
    if (SSP_GET(roaming_preference, roaming.out()))
        g_print("\tRoaming preference: '%s'\n", orUnknown(qmi_nas_roaming_preference_get_string(roaming.e())));
    Wire<QmiNasNetworkSelectionPreference> selection;
    if (SSP_GET(network_selection_preference, selection.out()))
        g_print("\tNetwork selection preference: '%s'\n",
                orUnknown(qmi_nas_network_selection_preference_get_string(selection.e())));
    Wire<QmiNasServiceDomainPreference> domain;
    if (SSP_GET(service_domain_preference, domain.out()))
        g_print("\tService domain preference: '%s'\n", orUnknown(qmi_nas_service_domain_preference_get_string(domain.e())));
    Wire<QmiNasGsmWcdmaAcquisitionOrderPreference> order;
    if (SSP_GET(gsm_wcdma_acquisition_order_preference, order.out()))
        g_print("\tGSM/WCDMA acquisition order preference: '%s'\n",
                orUnknown(qmi_nas_gsm_wcdma_acquisition_order_preference_get_string(order.e())));
    Wire<QmiNasUsagePreference> usage;
    if (SSP_GET(usage_preference, usage.out()))
        g_print("\tUsage preference: '%s'\n", orUnknown(qmi_nas_usage_preference_get_string(usage.e())));
    Wire<QmiNasVoiceDomainPreference> voice;
    if (SSP_GET(voice_domain_preference, voice.out()))
        g_print("\tVoice domain preference: '%s'\n", orUnknown(qmi_nas_voice_domain_preference_get_string(voice.e())));
    Wire<QmiNasNetworkSelectionRegistrationRestriction> restriction;
    if (SSP_GET(network_selection_registration_restriction, restriction.out()))
        g_print("\tRegistration restriction: '%s'\n",
                orUnknown(qmi_nas_network_selection_registration_restriction_get_string(restriction.e())));
    // Here MCC and MNC are plain numbers, unlike the string codes in the system-info report.
    guint16 mcc, mnc;
    if (SSP_GET(manual_network_selection, &mcc, &mnc, &flag))
        g_print("\tManual network selection:\n\t\tMCC: '%hu'\n\t\tMNC: '%hu'\n\t\tMCC with PCS digit: '%s'\n", mcc, mnc,
                yesNo(flag));
    GArray* radios = nullptr;
    if (SSP_GET(acquisition_order_preference, &radios)) {
        std::string text;
        // A null or empty array prints an empty quoted list.
        for (guint i = 0; radios && i < radios->len; ++i)
            text += std::string(i ? ", " : "") +
                    orUnknown(qmi_nas_radio_interface_get_string(rawEnum(g_array_index(radios, QmiNasRadioInterface, i))));
        g_print("\tAcquisition order preference: '%s'\n", text.c_str());
    }
    // The arrays and masks read above belong to out, so the unref waits until the last element is
    // printed.
    qmi_message_nas_get_system_selection_preference_output_unref(out);
    finishCall(call);
}

bool QMIDeviceCtl::setSystemSelectionPreference(QmiNasRatModePreference modePreference)
{
    return action(QMI_SERVICE_NAS, "Timeout set system selection preference request",
                  [this, modePreference](QmiClient* c, Call* call) {
                      QmiMessageNasSetSystemSelectionPreferenceInput* in =
                          qmi_message_nas_set_system_selection_preference_input_new();
                      // Only the mode preference is set; the request carries no other selection
                      // fields.
                      qmi_message_nas_set_system_selection_preference_input_set_mode_preference(in, modePreference,
                                                                                                nullptr);
                      qmi_client_nas_set_system_selection_preference(
                          QMI_CLIENT_NAS(c), in, m_timeout, m_cancellable,
                          reinterpret_cast<GAsyncReadyCallback>(set_system_selection_preference_ready), call);
                      // The libqmi request builds its message from in before returning, so the
                      // input reference can be dropped here.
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
    // m_actionAccepted becomes true only after acceptReply has returned a reply; the null path
    // returns without this closure.
    finishCall(call, [self] { self->m_actionAccepted = true; });
}
