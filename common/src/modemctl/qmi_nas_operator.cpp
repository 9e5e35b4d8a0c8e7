// NAS Get Operator Name and Get Home Network: what the modem knows of the
// names of networks.

#include "qmi_helpers.h"
#include "tarvex/qmi_device_ctl.h"

using tarvex::Logger;
using tarvex::level;
using namespace qmihelpers;

// The lambda starts the asynchronous NAS request and passes the Call as user data, so
// get_operator_name_ready can recover both the Call and its controller from that one pointer;
// query also receives m_operatorName, the cache the callback later writes.
QMIDeviceCtl::OperatorName QMIDeviceCtl::getOperatorName()
{
    return query<OperatorName>(QMI_SERVICE_NAS, "Timeout get operator name request", m_operatorName, {},
                               [this](QmiClient* c, Call* call) {
                                   qmi_client_nas_get_operator_name(
                                       QMI_CLIENT_NAS(c), nullptr, m_timeout, m_cancellable,
                                       reinterpret_cast<GAsyncReadyCallback>(get_operator_name_ready), call);
                               });
}

namespace {

// The numbers as the modem sent them: they are handed on as enumeration values
// but never loaded as such here, since they may lie outside the enumeration.
std::string plmnName(uint32_t encoding, const GArray* bytes)
{
    // Used for the long PLMN name and for both NITZ names; the short PLMN name is decoded
    // separately below so its absence can still be seen.
    return takeText(qmi_nas_read_string_from_plmn_encoded_array(static_cast<QmiNasPlmnEncodingScheme>(encoding), bytes));
}

const char* countryText(uint32_t initials)
{
    // orUnknown wraps the library lookup so the result goes straight into a %s argument in the log
    // calls below.
    return orUnknown(qmi_nas_plmn_name_country_initials_get_string(static_cast<QmiNasPlmnNameCountryInitials>(initials)));
}

}  // namespace

void QMIDeviceCtl::get_operator_name_ready(QmiClientNas* client, GAsyncResult* res, gpointer userData)
{
    // This callback is static and has no this, so the controller is taken from the Call given as
    // user data in getOperatorName.
    auto* call = static_cast<Call*>(userData);
    QMIDeviceCtl* self = call->ctl;
    GError* error = nullptr;
    // acceptReply gets the finish result, the error, the output's result getter and its unref
    // function; a null return means the reply is not used and the callback stops at the next
    // check.
    QmiMessageNasGetOperatorNameOutput* out = acceptReply(call, qmi_client_nas_get_operator_name_finish(client, res, &error), &error,
                                     qmi_message_nas_get_operator_name_output_get_result, qmi_message_nas_get_operator_name_output_unref,
                                     "error: operation failed: %s\n", "error: couldn't get operator name data: %s\n");
    if (!out)
        return;
    Logger::log(level::info, "[%s] Successfully got operator name data", pathOf(self->m_device));
    // got starts as a copy of the cached value, so every element missing from the reply keeps its
    // earlier contents; only the lambda handed to finishCall writes it back.
    OperatorName got = self->m_operatorName;

    // The getter fills condition through out(); e() is what the mask-string builder receives and
    // value is what gets stored.
    Wire<QmiNasNetworkNameDisplayCondition> condition;
    const gchar* text = nullptr;
    if (qmi_message_nas_get_operator_name_output_get_service_provider_name(out, condition.out(), &text, nullptr)) {
        const std::string flags = maskText(qmi_nas_network_name_display_condition_build_string_from_mask(condition.e()));
        Logger::log(level::debug, "Service Provider Name");
        Logger::log(level::debug, "\tDisplay Condition: '%s'", flags.c_str());
        // The name pointer can be null even when the element is present, so each use falls back to
        // an empty string.
        Logger::log(level::debug, "\tName             : '%s'", text ? text : "");
        got.displayCondition = condition.value;
        got.serviceProviderName = text ? text : "";
    }
    if (qmi_message_nas_get_operator_name_output_get_operator_string_name(out, &text, nullptr)) {
        Logger::log(level::debug, "Operator Name: '%s'", text ? text : "");
        got.operatorName = text ? text : "";
    }
    // list is reused for both PLMN arrays; each getter overwrites it before its loop reads it.
    GArray* list = nullptr;
    if (qmi_message_nas_get_operator_name_output_get_operator_plmn_list(out, &list, nullptr)) {
        Logger::log(level::debug, "PLMN List:");
        for (guint i = 0; i < list->len; ++i) {
            const auto& e = g_array_index(list, QmiMessageNasGetOperatorNameOutputOperatorPlmnListElement, i);
            const std::string mcc = e.mcc ? e.mcc : "";
            const std::string mnc = e.mnc ? e.mnc : "";
            // A two-digit MNC carries the filler F in third place.
            std::string shown = mnc;
            // Example: an MNC of "01F" is logged as "01", and the format then adds one space so
            // two- and three-digit codes line up; the stored entry keeps the unmodified mnc.
            if (shown.size() >= 3 && (shown[2] == 'F' || shown[2] == 'f'))
                shown.resize(2);
            Logger::log(level::debug, "\tMCC/MNC: '%s-%s'%s LAC Range: %u->%u\tPNN Record: %u", mcc.c_str(), shown.c_str(),
                        shown.size() <= 2 ? " " : "", static_cast<unsigned>(e.lac1), static_cast<unsigned>(e.lac2),
                        static_cast<unsigned>(e.plmn_name_record_identifier));
            got.plmnList.push_back({mcc, mnc, e.lac1, e.lac2, e.plmn_name_record_identifier});
        }
    }
    if (qmi_message_nas_get_operator_name_output_get_operator_plmn_name(out, &list, nullptr)) {
        Logger::log(level::debug, "PLMN Names:");
        for (guint i = 0; i < list->len; ++i) {
            const auto& e = g_array_index(list, QmiMessageNasGetOperatorNameOutputOperatorPlmnNameElement, i);
            // hasShort is taken from the raw pointer before takeText turns it into a std::string,
            // so the log adds the parenthesised short name only when decoding gave one.
            gchar* shortRaw = qmi_nas_read_string_from_plmn_encoded_array(rawEnum(e.name_encoding), e.short_name);
            const bool hasShort = shortRaw != nullptr;
            const std::string longName = plmnName(raw(e.name_encoding), e.long_name);
            const std::string shortName = takeText(shortRaw);
            Logger::log(level::debug, "\t%d: '%s'%s%s%s\t\tCountry: '%s'", static_cast<int>(i), longName.c_str(),
                        hasShort ? " ('" : "", shortName.c_str(), hasShort ? "')" : "",
                        countryText(raw(e.short_country_initials)));
            // The encoding, country initials and spare bits are stored as raw numbers next to the
            // decoded names.
            got.plmnNames.push_back({static_cast<uint32_t>(raw(e.name_encoding)), static_cast<uint32_t>(raw(e.short_country_initials)),
                                     static_cast<uint32_t>(raw(e.long_name_spare_bits)),
                                     static_cast<uint32_t>(raw(e.short_name_spare_bits)), longName, shortName});
        }
    }
    Wire<QmiNasPlmnEncodingScheme> encoding;
    Wire<QmiNasPlmnNameCountryInitials> initials;
    Wire<QmiNasPlmnNameSpareBits> longSpare, shortSpare;
    GArray* longBytes = nullptr;
    GArray* shortBytes = nullptr;
    // All of these outputs come from one NITZ element, and the long and short names are decoded
    // with the same encoding value.
    if (qmi_message_nas_get_operator_name_output_get_nitz_information(out, encoding.out(), initials.out(), longSpare.out(), shortSpare.out(),
                                                                      &longBytes, &shortBytes, nullptr)) {
        got.nitzLongName = plmnName(encoding.value, longBytes);
        got.nitzShortName = plmnName(encoding.value, shortBytes);
        Logger::log(level::debug, "NITZ information:");
        Logger::log(level::debug, "\tLong Name:  '%s'", got.nitzLongName.c_str());
        Logger::log(level::debug, "\tShort Name: '%s'", got.nitzShortName.c_str());
        Logger::log(level::debug, "\tCountry:    '%s'", countryText(initials.value));
        got.nitzEncoding = encoding.value;
        got.nitzCountryInitials = initials.value;
        got.nitzLongNameSpareBits = longSpare.value;
        got.nitzShortNameSpareBits = shortSpare.value;
    }
    // out is released before finishCall, because got holds its own std::string copies of every
    // text read from the reply.
    qmi_message_nas_get_operator_name_output_unref(out);
    // got is moved into the lambda, so the values gathered above reach m_operatorName without
    // another copy.
    finishCall(call, [self, got = std::move(got)] { self->m_operatorName = got; });
}

QMIDeviceCtl::HomeNetwork QMIDeviceCtl::getHomeNetwork()
{
    // The same pattern as getOperatorName, with m_homeNetwork as the cache and
    // get_home_network_ready as the callback.
    return query<HomeNetwork>(QMI_SERVICE_NAS, "Timeout get home network request", m_homeNetwork, {},
                              [this](QmiClient* c, Call* call) {
                                  qmi_client_nas_get_home_network(
                                      QMI_CLIENT_NAS(c), nullptr, m_timeout, m_cancellable,
                                      reinterpret_cast<GAsyncReadyCallback>(get_home_network_ready), call);
                              });
}

void QMIDeviceCtl::get_home_network_ready(QmiClientNas* client, GAsyncResult* res, gpointer userData)
{
    auto* call = static_cast<Call*>(userData);
    QMIDeviceCtl* self = call->ctl;
    GError* error = nullptr;
    QmiMessageNasGetHomeNetworkOutput* out = acceptReply(call, qmi_client_nas_get_home_network_finish(client, res, &error), &error,
                                     qmi_message_nas_get_home_network_output_get_result, qmi_message_nas_get_home_network_output_unref,
                                     "error: operation failed: %s", "error: couldn't get home network: %s");
    if (!out)
        return;
    Logger::log(level::info, "[%s] Successfully got home network:", pathOf(self->m_device));
    // As with operator names, fields the reply leaves out keep their cached values.
    HomeNetwork got = self->m_homeNetwork;
    // Only the getters write these, and they are read only when a getter reports its element
    // present; the 3GPP2 extended element reuses them.
    guint16 mcc, mnc;
    const gchar* description = nullptr;
    if (qmi_message_nas_get_home_network_output_get_home_network(out, &mcc, &mnc, &description, nullptr)) {
        Logger::log(level::debug, "\tHome network:");
        Logger::log(level::debug, "\t\tMCC: '%hu'", mcc);
        Logger::log(level::debug, "\t\tMNC: '%hu'", mnc);
        Logger::log(level::debug, "\t\tDescription: '%s'", description ? description : "");
        got.mcc = mcc;
        got.mnc = mnc;
        got.description = description ? description : "";
    }
    Wire<QmiNasNetworkNameSource> source;
    if (qmi_message_nas_get_home_network_output_get_network_name_source(out, source.out(), nullptr)) {
        Logger::log(level::debug, "\tNetwork name source: %s", orUnknown(qmi_nas_network_name_source_get_string(source.e())));
        got.networkNameSource = source.value;
    }
    guint16 sid, nid;
    if (qmi_message_nas_get_home_network_output_get_home_system_id(out, &sid, &nid, nullptr)) {
        Logger::log(level::debug, "\t\tSID: '%hu'", sid);
        Logger::log(level::debug, "\t\tNID: '%hu'", nid);
        got.sid = sid;
        got.nid = nid;
    }
    Wire<QmiNasNetworkDescriptionDisplay> display;
    Wire<QmiNasNetworkDescriptionEncoding> encoding;
    GArray* bytes = nullptr;
    // This refills mcc and mnc, but the values go to mcc3gpp2 and mnc3gpp2, so the plain home
    // network fields already saved in got are not affected.
    if (qmi_message_nas_get_home_network_output_get_home_network_3gpp2_ext(out, &mcc, &mnc, display.out(), encoding.out(), &bytes,
                                                                           nullptr)) {
        // The description bytes are decoded with the encoding that the same element reports.
        const std::string text = takeText(qmi_nas_read_string_from_network_description_encoded_array(encoding.e(), bytes));
        Logger::log(level::debug, "\t3GPP2 Home network (extended):");
        Logger::log(level::debug, "\t\tMCC: '%hu'", mcc);
        Logger::log(level::debug, "\t\tMNC: '%hu'", mnc);
        Logger::log(level::debug, "\t\tDescription: '%s'", text.c_str());
        got.mcc3gpp2 = mcc;
        got.mnc3gpp2 = mnc;
        got.descriptionEncoding3gpp2 = encoding.value;
        got.description3gpp2 = text;
    }
    qmi_message_nas_get_home_network_output_unref(out);
    // got is moved into the lambda that stores it in m_homeNetwork.
    finishCall(call, [self, got = std::move(got)] { self->m_homeNetwork = got; });
}
