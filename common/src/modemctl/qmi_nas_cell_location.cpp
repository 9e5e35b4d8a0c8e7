// NAS Get Cell Location Info: the serving and neighbouring cells of every
// radio technology the modem reports.

#include "garray_bytes.h"
#include "qmi_helpers.h"
#include "tarvex/qmi_device_ctl.h"
#include "tarvex/qmi_text.h"

using tarvex::Logger;
using tarvex::level;
using namespace qmihelpers;

// Passes a null GError pointer last, so a failed or absent element shows only as a false return,
// and that section is then skipped.
#define CELL_GET(element, ...) \
    qmi_message_nas_get_cell_location_info_output_get_##element(out, __VA_ARGS__, nullptr)
// Pastes a suffix onto the output type name to name the element structs held in the output's
// arrays.
#define OUT_ELEMENT(name) QmiMessageNasGetCellLocationInfoOutput##name

namespace {

using Info = QMIDeviceCtl::CellLocationInfo;

// Forwards to the logger at debug level; the format may be built at run time, as logRxLevel does.
template <typename... Args>
void debug(const char* fmt, Args... args)
{
    Logger::log(level::debug, fmt, args...);
}

// Reads element i as T. The caller must name the struct the array actually holds and keep i below
// its length, as the loops here do with lengthOf.
template <typename T>
const T& at(const GArray* array, guint i)
{
    return g_array_index(array, T, i);
}


// The RX level code L of a GERAN cell; the neighbour wording has one tab more.
void logRxLevel(uint16_t level, bool neighbour)
{
    // The format is built with %%, so that only the %d and %hu placeholders survive snprintf and
    // receive the values in debug.
    const char* tab = neighbour ? "\t\t" : "\t";
    char fmt[96];
    if (level == 0)
        std::snprintf(fmt, sizeof fmt, "%sRX Level: -110 dBm > level ('%%hu')", tab);
    else if (level <= 62) {
        // Codes 1 to 62 each cover one dB: code 30 gives 30 - 111 and 30 - 110, logged as -81 dBm
        // > level > -80 dBm.
        std::snprintf(fmt, sizeof fmt, "%sRX Level: %%d dBm > level > %%d dBm ('%%hu')", tab);
        debug(fmt, static_cast<int>(level) - 111, static_cast<int>(level) - 110, level);
        return;
    } else if (level == 63)
        std::snprintf(fmt, sizeof fmt, "%sRX Level: level > -48 dBm ('%%hu')", tab);
    else
        std::snprintf(fmt, sizeof fmt, "\tRX Level: invalid ('%%hu')");
    // Every branch logs the raw code alongside its wording.
    debug(fmt, level);
}

// The identity lines of a GERAN cell, serving or neighbour; the PLMN text,
// "" when the cell ID is unavailable (its PLMN and LAC are then unused).
std::string logGeranIdentity(const char* tab, guint32 cellId, const GArray* plmn, guint16 lac)
{
    // When the cell ID is missing, PLMN and LAC are neither decoded nor logged, and the returned
    // text is empty.
    if (cellId == 0xFFFFFFFF) {
        debug("%sCell ID: 'unavailable'", tab);
        debug("%sPLMN: 'unavailable'", tab);
        debug("%sLocation Area Code: 'unavailable'", tab);
        return {};
    }
    std::string plmnText = bcd_plmn_to_string(plmn);
    debug("%sCell ID: '%u'", tab, cellId);
    debug("%sPLMN: '%s'", tab, plmnText.c_str());
    debug("%sLocation Area Code: '%hu'", tab, lac);
    return plmnText;
}

void readGeran(QmiMessageNasGetCellLocationInfoOutput* out, Info& info)
{
    guint32 cellId, timingAdvance;
    GArray *plmn = nullptr, *cells = nullptr;
    guint16 lac, arfcn, rxLevel;
    guint8 bsic;
    // When the element is absent, info.geran is left exactly as it was.
    if (!CELL_GET(geran_info_v2, &cellId, &plmn, &lac, &arfcn, &bsic, &timingAdvance, &rxLevel, &cells))
        return;
    debug("GERAN Info");
    // For a serving cell without an ID, this empty PLMN text is what gets stored.
    const std::string plmnText = logGeranIdentity("\t", cellId, plmn, lac);
    debug("\tGERAN Absolute RF Channel Number: '%hu'", arfcn);
    debug("\tBase Station Identity Code: '%u'", static_cast<unsigned>(bsic));
    // When timing advance is present, each bit period is 48/13 us, so 10 periods log about 36.92
    // us. The raw count is stored either way.
    if (timingAdvance == 0xFFFFFFFF)
        debug("\tTiming Advance: 'unavailable'");
    else
        debug("\tTiming Advance: '%u' bit periods ('%lf' us)", timingAdvance, timingAdvance * 48.0 / 13.0);
    logRxLevel(rxLevel, false);
    info.geran.cellId = cellId;
    info.geran.plmn = plmnText;
    info.geran.lac = lac;
    info.geran.arfcn = arfcn;
    info.geran.bsic = bsic;
    info.geran.timingAdvance = timingAdvance;
    info.geran.rxLevel = rxLevel;
    // Neighbours are appended to info.geran.cells, each with its own PLMN text.
    for (guint i = 0; i < lengthOf(cells); ++i) {
        const auto& c = at<OUT_ELEMENT(GeranInfoV2CellElement)>(cells, i);
        debug("\tCell [%u]:", i);
        const std::string cellPlmn = logGeranIdentity("\t\t", c.cell_id, c.plmn, c.lac);
        debug("\t\tGERAN Absolute RF Channel Number: '%hu'\n", c.geran_absolute_rf_channel_number);
        debug("\t\tBase Station Identity Code: '%u'", static_cast<unsigned>(c.base_station_identity_code));
        logRxLevel(c.rx_level, true);
        info.geran.cells.push_back({c.cell_id, cellPlmn, c.lac, c.geran_absolute_rf_channel_number,
                                    c.base_station_identity_code, c.rx_level});
    }
}

void readUmts(QmiMessageNasGetCellLocationInfoOutput* out, Info& info)
{
    guint16 cellId, lac, uarfcn, psc;
    GArray *plmn = nullptr, *cells = nullptr, *geran = nullptr;
    gint16 rscp, ecio;
    // Both neighbour arrays come from this one element, so an absent element skips all of UMTS.
    if (!CELL_GET(umts_info_v2, &cellId, &plmn, &lac, &uarfcn, &psc, &rscp, &ecio, &cells, &geran))
        return;
    debug("UMTS Info");
    // 0xFFFF is only shown as unavailable in the log; info.umts.cellId still receives the raw
    // value.
    if (cellId == 0xFFFF)
        debug("\tCell ID: 'unavailable'");
    else
        debug("\tCell ID: '%hu'", cellId);
    const std::string plmnText = bcd_plmn_to_string(plmn);
    debug("\tPLMN: '%s'", plmnText.c_str());
    debug("\tLocation Area Code: '%hu'", lac);
    debug("\tUTRA Absolute RF Channel Number: '%hu'", uarfcn);
    debug("\tPrimary Scrambling Code: '%hu'", psc);
    debug("\tRSCP: '%hi' dBm", rscp);
    debug("\tECIO: '%hi' dBm", ecio);
    info.umts.cellId = cellId;
    info.umts.plmn = plmnText;
    info.umts.lac = lac;
    info.umts.uarfcn = uarfcn;
    info.umts.psc = psc;
    info.umts.rscp = rscp;
    info.umts.ecio = ecio;
    for (guint i = 0; i < lengthOf(cells); ++i) {
        const auto& c = at<OUT_ELEMENT(UmtsInfoV2CellElement)>(cells, i);
        debug("\tCell [%u]:", i);
        debug("\t\tUTRA Absolute RF Channel Number: '%hu'", c.utra_absolute_rf_channel_number);
        debug("\t\tPrimary Scrambling Code: '%hu'", c.primary_scrambling_code);
        debug("\t\tRSCP: '%hi' dBm", c.rscp);
        debug("\t\tECIO: '%hi' dBm", c.ecio);
        info.umts.cells.push_back({c.utra_absolute_rf_channel_number, c.primary_scrambling_code, c.rscp, c.ecio});
    }
    for (guint i = 0; i < lengthOf(geran); ++i) {
        const auto& c = at<OUT_ELEMENT(UmtsInfoV2NeighboringGeranElement)>(geran, i);
        debug("\tNeighboring GERAN Cell [%u]:", i);
        debug("\t\tGERAN Absolute RF Channel Number: '%hu'", c.geran_absolute_rf_channel_number);
        // 0xFF is unavailable only in the log; the stored colour codes keep 0xFF.
        if (c.network_color_code == 0xFF)
            debug("\t\tNetwork Color Code: 'unavailable'");
        else
            debug("\t\tNetwork Color Code: '%u'", static_cast<unsigned>(c.network_color_code));
        if (c.base_station_color_code == 0xFF)
            debug("\t\tBase Station Color Code: 'unavailable'");
        else
            debug("\t\tBase Station Color Code: '%u'", static_cast<unsigned>(c.base_station_color_code));
        // Cast so that the value matches the %hu conversion.
        debug("\t\tRSSI: '%hu'", static_cast<unsigned short>(c.rssi));
        info.umts.geranCells.push_back(
            {c.geran_absolute_rf_channel_number, c.network_color_code, c.base_station_color_code, c.rssi});
    }
}

void readCdma(QmiMessageNasGetCellLocationInfoOutput* out, Info& info)
{
    guint16 sid, nid, baseStation, referencePn;
    guint32 latitude, longitude;
    if (!CELL_GET(cdma_info, &sid, &nid, &baseStation, &referencePn, &latitude, &longitude))
        return;
    // Latitude and longitude are signed: south and west are negative.
    const double lat = quarterSecondsToDegrees(static_cast<int32_t>(latitude));
    // A raw 144000 quarter seconds gives 144000 * 0.25 / 3600 = 10 degrees, and the bit pattern of
    // -144000 read through int32_t gives -10.
    const double lon = quarterSecondsToDegrees(static_cast<int32_t>(longitude));
    debug("CDMA Info");
    debug("\tSystem ID: '%hu'", sid);
    debug("\tNetwork ID: '%hu'", nid);
    debug("\tBase Station ID: '%hu'", baseStation);
    debug("\tReference PN: '%hu'", referencePn);
    debug("\tLatitude: '%lf'\u00ba", lat);
    debug("\tLongitude: '%lf\u00ba'", lon);
    // All six values are replaced together, with the coordinates already in degrees.
    info.cdma = {sid, nid, baseStation, referencePn, lat, lon};
}

void readIntrafrequencyLte(QmiMessageNasGetCellLocationInfoOutput* out, Info& info)
{
    gboolean idle;
    GArray *plmn = nullptr, *cells = nullptr;
    guint16 tac, earfcn, servingCell;
    guint32 globalCell;
    guint8 priority, nonIntra, lowThreshold, intra;
    if (!CELL_GET(intrafrequency_lte_info_v2, &idle, &plmn, &tac, &globalCell, &earfcn, &servingCell, &priority,
                  &nonIntra, &lowThreshold, &intra, &cells))
        return;
    const std::string plmnText = bcd_plmn_to_string(plmn);
    debug("Intrafrequency LTE Info");
    debug("\tUE In Idle: '%s'", yesNo(idle));
    debug("\tPLMN: '%s'", plmnText.c_str());
    debug("\tTracking Area Code: '%hu'", tac);
    debug("\tGlobal Cell ID: '%u'", globalCell);
    debug("\tEUTRA Absolute RF Channel Number: '%hu' (%s)", earfcn, qmicli_earfcn_to_eutra_band_string(earfcn));
    debug("\tServing Cell ID: '%hu'", servingCell);
    auto& lte = info.intrafrequencyLte;
    lte.ueInIdle = idle;
    lte.plmn = plmnText;
    lte.tac = tac;
    lte.globalCellId = globalCell;
    lte.earfcn = earfcn;
    lte.servingCellId = servingCell;
    // The reselection and threshold values are logged only in idle and are never stored.
    if (idle) {
        debug("\tCell Reselection Priority: '%u'", static_cast<unsigned>(priority));
        debug("\tS Non Intra Search Threshold: '%u'", static_cast<unsigned>(nonIntra));
        debug("\tServing Cell Low Threshold: '%u'", static_cast<unsigned>(lowThreshold));
        debug("\tS Intra Search Threshold: '%u'", static_cast<unsigned>(intra));
    }
    for (guint i = 0; i < lengthOf(cells); ++i) {
        const auto& c = at<OUT_ELEMENT(IntrafrequencyLteInfoV2CellElement)>(cells, i);
        debug("\tCell [%u]:", i);
        debug("\t\tPhysical Cell ID: '%hu'", c.physical_cell_id);
        // The quality values arrive in tenths: a raw -105 becomes -10.5.
        debug("\t\tRSRQ: '%.1lf' dB", c.rsrq * 0.1);
        debug("\t\tRSRP: '%.1lf' dBm", c.rsrp * 0.1);
        debug("\t\tRSSI: '%.1lf' dBm", c.rssi * 0.1);
        Info::LteCell cell{c.physical_cell_id, c.rsrq * 0.1, c.rsrp * 0.1, c.rssi * 0.1, std::nullopt};
        // Outside idle, the cell's selection RX level stays nullopt.
        if (idle) {
            debug("\t\tCell Selection RX Level: '%hi'", c.cell_selection_rx_level);
            cell.cellSelectionRxLevel = c.cell_selection_rx_level;
        }
        lte.cells.push_back(cell);
    }
}

void readInterfrequencyLte(QmiMessageNasGetCellLocationInfoOutput* out, Info& info)
{
    gboolean idle;
    GArray* frequencies = nullptr;
    if (!CELL_GET(interfrequency_lte_info, &idle, &frequencies))
        return;
    debug("Interfrequency LTE Info");
    debug("\tUE In Idle: '%s'", yesNo(idle));
    info.interfrequencyLte.ueInIdle = idle;
    for (guint i = 0; i < lengthOf(frequencies); ++i) {
        const auto& f = at<OUT_ELEMENT(InterfrequencyLteInfoFrequencyElement)>(frequencies, i);
        const uint16_t earfcn = f.eutra_absolute_rf_channel_number;
        debug("\tFrequency [%u]:", i);
        debug("\t\tEUTRA Absolute RF Channel Number: '%hu' (%s)", earfcn, qmicli_earfcn_to_eutra_band_string(earfcn));
        debug("\t\tSelection RX Level Low Threshold: '%u'", static_cast<unsigned>(f.cell_selection_rx_level_low_threshold));
        debug("\t\tCell Selection RX Level High Threshold: '%u'",
              static_cast<unsigned>(f.cell_selection_rx_level_high_threshold));
        Info::IntrafrequencyLteInfo::Frequency frequency;
        frequency.earfcn = earfcn;
        // The band text is kept next to the EARFCN it was derived from.
        frequency.band = qmicli_earfcn_to_eutra_band_string(earfcn);
        frequency.selectionRxLevelLowThreshold = f.cell_selection_rx_level_low_threshold;
        frequency.cellSelectionRxLevelHighThreshold = f.cell_selection_rx_level_high_threshold;
        // Only the reselection priority depends on idle; every cell below stores its selection RX
        // level regardless.
        if (idle) {
            debug("\t\tCell Reselection Priority: '%u'", static_cast<unsigned>(f.cell_reselection_priority));
            frequency.cellReselectionPriority = f.cell_reselection_priority;
        }
        // Each frequency carries its own cell array, walked with the same length guard.
        for (guint j = 0; j < lengthOf(f.cell); ++j) {
            const auto& c = at<OUT_ELEMENT(InterfrequencyLteInfoFrequencyElementCellElement)>(f.cell, j);
            debug("\t\tCell [%u]:", j);
            debug("\t\t\tPhysical Cell ID: '%hu'", c.physical_cell_id);
            debug("\t\t\tRSRQ: '%.1lf' dB", c.rsrq * 0.1);
            debug("\t\t\tRSRP: '%.1lf' dBm", c.rsrp * 0.1);
            debug("\t\t\tRSSI: '%.1lf' dBm", c.rssi * 0.1);
            debug("\t\t\tCell Selection RX Level: '%hi'", c.cell_selection_rx_level);
            frequency.cells.push_back(
                {c.physical_cell_id, c.rsrq * 0.1, c.rsrp * 0.1, c.rssi * 0.1, c.cell_selection_rx_level});
        }
        info.interfrequencyLte.frequencies.push_back(frequency);
    }
}

void readNeighbouringGsm(QmiMessageNasGetCellLocationInfoOutput* out, Info& info)
{
    gboolean idle;
    GArray* frequencies = nullptr;
    if (!CELL_GET(lte_info_neighboring_gsm, &idle, &frequencies))
        return;
    debug("LTE Info Neighboring GSM");
    debug("\tUE In Idle: '%s'", yesNo(idle));
    info.lteNeighboringGsm.ueInIdle = idle;
    for (guint i = 0; i < lengthOf(frequencies); ++i) {
        const auto& f = at<OUT_ELEMENT(LteInfoNeighboringGsmFrequencyElement)>(frequencies, i);
        debug("\tFrequency [%u]:", i);
        Info::GsmFrequency frequency;
        // Outside idle, the four reselection fields keep whatever a default-constructed
        // GsmFrequency holds.
        if (idle) {
            debug("\t\tCell Reselection Priority: '%u'", static_cast<unsigned>(f.cell_reselection_priority));
            debug("\t\tCell Reselection High Threshold: '%u'", static_cast<unsigned>(f.cell_reselection_high_threshold));
            debug("\t\tCell Reselection Low Threshold: '%u'", static_cast<unsigned>(f.cell_reselection_low_threshold));
            debug("\t\tNCC Permitted: '0x%2X'", static_cast<unsigned>(f.ncc_permitted));
            frequency.cellReselectionPriority = f.cell_reselection_priority;
            frequency.cellReselectionHighThreshold = f.cell_reselection_high_threshold;
            frequency.cellReselectionLowThreshold = f.cell_reselection_low_threshold;
            frequency.nccPermitted = f.ncc_permitted;
        }
        for (guint j = 0; j < lengthOf(f.cell); ++j) {
            const auto& c = at<OUT_ELEMENT(LteInfoNeighboringGsmFrequencyElementCellElement)>(f.cell, j);
            debug("\t\tCell [%u]:", j);
            debug("\t\t\tGERAN Absolute RF Channel Number: '%hu'", c.geran_absolute_rf_channel_number);
            debug("\t\t\tBand Is 1900: '%s'", yesNo(c.band_is_1900));
            // BSIC, RSSI and selection level start at 0. bsic is filled only when the cell ID is
            // marked valid; otherwise it stays 0 and the log says unknown.
            Info::GsmCell cell{c.geran_absolute_rf_channel_number, c.band_is_1900 != 0, c.cell_id_valid != 0, 0, 0, 0};
            if (c.cell_id_valid) {
                debug("\t\t\tBase Station Identity Code: '%u'", static_cast<unsigned>(c.base_station_identity_code));
                cell.bsic = c.base_station_identity_code;
            } else
                debug("\t\t\tBase Station Identity Code: 'unknown'");
            debug("\t\t\tRSSI: '%.1lf' dB", c.rssi * 0.1);
            debug("\t\t\tCell Selection RX Level: '%hi'", c.cell_selection_rx_level);
            // Stored in tenths converted: a raw -700 becomes -70.0.
            cell.rssi = c.rssi * 0.1;
            cell.cellSelectionRxLevel = c.cell_selection_rx_level;
            frequency.cells.push_back(cell);
        }
        info.lteNeighboringGsm.frequencies.push_back(frequency);
    }
}

void readNeighbouringWcdma(QmiMessageNasGetCellLocationInfoOutput* out, Info& info)
{
    gboolean idle;
    GArray* frequencies = nullptr;
    if (!CELL_GET(lte_info_neighboring_wcdma, &idle, &frequencies))
        return;
    debug("LTE Info Neighboring WCDMA");
    debug("\tUE In Idle: '%s'", yesNo(idle));
    info.lteNeighboringWcdma.ueInIdle = idle;
    for (guint i = 0; i < lengthOf(frequencies); ++i) {
        const auto& f = at<OUT_ELEMENT(LteInfoNeighboringWcdmaFrequencyElement)>(frequencies, i);
        debug("\tFrequency [%u]:", i);
        debug("\t\tUTRA Absolute RF Channel Number: '%hu'", f.utra_absolute_rf_channel_number);
        Info::WcdmaFrequency frequency;
        frequency.uarfcn = f.utra_absolute_rf_channel_number;
        if (idle) {
            // The thresholds are reinterpreted as signed 16-bit values, so a field with bits
            // 0xFFF6 is logged and stored as -10.
            const auto high = static_cast<int16_t>(f.cell_reselection_high_threshold);
            const auto low = static_cast<int16_t>(f.cell_reselection_low_threshold);
            debug("\t\tCell Reselection Priority: '%u'", static_cast<unsigned>(f.cell_reselection_priority));
            debug("\t\tCell Reselection High Threshold: '%hi'", high);
            debug("\t\tCell Reselection Low Threshold: '%hi'", low);
            frequency.cellReselectionPriority = f.cell_reselection_priority;
            frequency.cellReselectionHighThreshold = high;
            frequency.cellReselectionLowThreshold = low;
        }
        for (guint j = 0; j < lengthOf(f.cell); ++j) {
            const auto& c = at<OUT_ELEMENT(LteInfoNeighboringWcdmaFrequencyElementCellElement)>(f.cell, j);
            debug("\t\tCell [%u]:", j);
            debug("\t\t\tPrimary Scrambling Code: '%hu'", c.primary_scrambling_code);
            debug("\t\t\tCPICH RSCP: '%.1lf' dBm", c.cpich_rscp * 0.1);
            debug("\t\t\tCPICH EcNo: '%.1lf' dB", c.cpich_ecno * 0.1);
            Info::WcdmaCell cell{c.primary_scrambling_code, c.cpich_rscp * 0.1, c.cpich_ecno * 0.1, std::nullopt};
            // Only idle cells get a selection RX level.
            if (idle) {
                debug("\t\t\tCell Selection RX Level: '%hu'", static_cast<unsigned short>(c.cell_selection_rx_level));
                cell.cellSelectionRxLevel = c.cell_selection_rx_level;
            }
            frequency.cells.push_back(cell);
        }
        info.lteNeighboringWcdma.frequencies.push_back(frequency);
    }
}

void readLoggedOnly(QmiMessageNasGetCellLocationInfoOutput* out)
{
    // These three elements go only to the debug log; nothing from them reaches info.
    guint32 u32;
    if (CELL_GET(umts_cell_id, &u32))
        debug("UMTS Cell ID: '%u'", u32);
    // The RRC state is read into a Wire, so a number outside the enumeration is kept and compared
    // below as a plain number.
    Wire<QmiNasWcdmaRrcState> rrc;
    GArray* frequencies = nullptr;
    if (CELL_GET(umts_info_neighboring_lte, rrc.out(), &frequencies)) {
        debug("UMTS Info Neighboring LTE");
        debug("\tRRC State: '%s'", orUnknown(qmi_nas_wcdma_rrc_state_get_string(rrc.e())));
        for (guint i = 0; i < lengthOf(frequencies); ++i) {
            const auto& f = at<OUT_ELEMENT(UmtsInfoNeighboringLteFrequencyElement)>(frequencies, i);
            const uint16_t earfcn = f.eutra_absolute_rf_channel_number;
            debug("\tFrequency [%u]:", i);
            debug("\t\tEUTRA Absolute RF Channel Number: '%hu' (%s)", earfcn, qmicli_earfcn_to_eutra_band_string(earfcn));
            debug("\t\tPhysical Cell ID: '%hu'", f.physical_cell_id);
            debug("\t\tRSRP: '%lf' dBm", static_cast<double>(f.rsrp));
            debug("\t\tRSRQ: '%lf' dB", static_cast<double>(f.rsrq));
            if (rrc.value != 3 && rrc.value != 4)
                debug("\t\tCell Selection RX Level: '%hi'", f.cell_selection_rx_level);
            debug("\t\tIs TDD?: '%s'", yesNo(f.is_tdd));
        }
    }
    if (CELL_GET(lte_info_timing_advance, &u32)) {
        // 0xFFFFFFFF marks the LTE timing advance as unavailable.
        if (u32 == 0xFFFFFFFF)
            debug("LTE Timing Advance: 'unavailable'");
        else
            debug("LTE Timing Advance: '%u' us", u32);
    }
}

void readNr5g(QmiMessageNasGetCellLocationInfoOutput* out, Info& info)
{
    guint32 arfcn;
    // The ARFCN is stored on its own, even when the cell information below is absent or rejected.
    if (CELL_GET(nr5g_arfcn, &arfcn)) {
        debug("5GNR ARFCN: '%u'", arfcn);
        info.nr5g.arfcn = arfcn;
    }
    GArray *plmn = nullptr, *tacBytes = nullptr;
    guint64 globalCell;
    guint16 physicalCell;
    gint16 rsrq, rsrp, snr;
    if (!CELL_GET(nr5g_cell_information, &plmn, &tacBytes, &globalCell, &physicalCell, &rsrq, &rsrp, &snr))
        return;
    // A tracking area code is exactly three bytes; anything else is ignored whole.
    if (lengthOf(tacBytes) != 3)
        return;
    // The bytes are read most significant first: 0x01 0x02 0x03 give 66051.
    const auto* t = reinterpret_cast<const uint8_t*>(tacBytes->data);
    const uint32_t tac = (static_cast<uint32_t>(t[0]) << 16) | (static_cast<uint32_t>(t[1]) << 8) | t[2];
    const std::string plmnText = bcd_plmn_to_string(plmn);
    debug("5GNR cell information");
    debug("\tPLMN: '%s'", plmnText.c_str());
    debug("\tTracking Area Code: '%u'", tac);
    debug("\tGlobal Cell ID: '%llu'", static_cast<unsigned long long>(globalCell));
    debug("\tPhysical Cell ID: '%hu'", physicalCell);
    // Tenths again: a raw SNR of 153 is stored as 15.3.
    debug("\tRSRQ: '%.1lf dB'", rsrq * 0.1);
    debug("\tRSRP: '%.1lf dBm'", rsrp * 0.1);
    debug("\tSNR: '%.1lf dB'", snr * 0.1);
    info.nr5g.plmn = plmnText;
    info.nr5g.tac = tac;
    info.nr5g.globalCellId = globalCell;
    info.nr5g.physicalCellId = physicalCell;
    info.nr5g.rsrq = rsrq * 0.1;
    info.nr5g.rsrp = rsrp * 0.1;
    info.nr5g.snr = snr * 0.1;
}

}  // namespace

QMIDeviceCtl::CellLocationInfo QMIDeviceCtl::getCellLocationInfo()
{
    // Returns a default-constructed CellLocationInfo when the NAS client is missing or the wait
    // fails. Otherwise it returns a copy of m_cellLocationInfo taken under m_mutex.
    return query<CellLocationInfo>(QMI_SERVICE_NAS, "Timeout get cell location info request", m_cellLocationInfo, {},
                                   [this](QmiClient* c, Call* call) {
                                       qmi_client_nas_get_cell_location_info(
                                           QMI_CLIENT_NAS(c), nullptr, m_timeout, m_cancellable,
                                           reinterpret_cast<GAsyncReadyCallback>(get_cell_location_info_ready), call);
                                   });
}

void QMIDeviceCtl::get_cell_location_info_ready(QmiClientNas* client, GAsyncResult* res, gpointer userData)
{
    auto* call = static_cast<Call*>(userData);
    QMIDeviceCtl* self = call->ctl;
    GError* error = nullptr;
    // acceptReply ends the call itself when the reply is missing or reports failure, so a null
    // here needs only a return.
    QmiMessageNasGetCellLocationInfoOutput* out = acceptReply(call, qmi_client_nas_get_cell_location_info_finish(client, res, &error), &error,
                                     qmi_message_nas_get_cell_location_info_output_get_result, qmi_message_nas_get_cell_location_info_output_unref,
                                     "error: operation failed: %s", "error: couldn't get cell location info: %s");
    if (!out)
        return;
    Logger::log(level::info, "[%s] Successfully got cell location info", pathOf(self->m_device));
    // Because got starts as a copy of the stored result, a section absent from this reply keeps
    // the values the stored result already had.
    CellLocationInfo got = self->m_cellLocationInfo;
    readGeran(out, got);
    readUmts(out, got);
    readCdma(out, got);
    readIntrafrequencyLte(out, got);
    readInterfrequencyLte(out, got);
    readNeighbouringGsm(out, got);
    readNeighbouringWcdma(out, got);
    // Each reader writes its own part of got, or none, so their order only sets the log order.
    readLoggedOnly(out);
    readNr5g(out, got);
    // Released only after every reader is done, since the readers work on the arrays obtained from
    // out.
    qmi_message_nas_get_cell_location_info_output_unref(out);
    // Stored only if this call is still awaited; a late reply's result is discarded.
    finishCall(call, [self, got = std::move(got)] { self->m_cellLocationInfo = got; });
}
