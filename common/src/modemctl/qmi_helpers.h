#pragma once
// Shared pieces of the modem controller's sources: texts that are never null,
// the IMEI check, PLMN digits, and the request pattern every operation uses.

#include <glib.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>

#include "qmi_enum_number.h"
#include "tarvex/logger.h"
#include "tarvex/qmi_device_ctl.h"

namespace qmihelpers {

// libqmi's *_get_string functions give null for values they do not know.
inline const char* orUnknown(const char* text)
{
    return text ? text : "unknown";
}
inline const char* yesNo(bool value)
{
    return value ? "yes" : "no";
}
inline const char* errorText(const GError* error)
{
    return error && error->message ? error->message : "unknown error";
}
inline const char* serviceText(QmiService service)
{
    return orUnknown(qmi_service_get_string(service));
}
// The device's path for the reply reports.
inline const char* pathOf(QmiDevice* device)
{
    return device ? orUnknown(qmi_device_get_path_display(device)) : "unknown";
}
// The name in the "... client not created" lines.
inline const char* serviceName(QmiService service)
{
    switch (service) {
    case QMI_SERVICE_WDS: return "WDS";
    case QMI_SERVICE_UIM: return "UIM";
    case QMI_SERVICE_NAS: return "NAS";
    case QMI_SERVICE_DMS: return "DMS";
    default: return serviceText(service);
    }
}
// A text built from a mask by libqmi, or "none"; frees what it built.
std::string maskText(gchar* built);
// A GLib-allocated text as std::string ("" for null); frees it.
std::string takeText(gchar* text);

// The IMEI text as a number: 1 to 19 decimal digits, nothing else.
std::optional<uint64_t> parseImei(const char* text);

// PLMN identity from packed decimal digits: per byte the low nibble, then the
// high one; 0-14 from "0123456789*#abc", 15 adds nothing. "" for no bytes.
std::string bcd_plmn_to_string(const GArray* bytes);

// Degrees from a raw value counting quarter seconds of arc.
inline double quarterSecondsToDegrees(int32_t raw)
{
    return static_cast<double>(raw) * 0.25 / 3600.0;
}

}  // namespace qmihelpers

// The request pattern of every operation: client check, the request started
// on the loop thread, one bounded wait, a copy of the result slot.
template <typename R>
R QMIDeviceCtl::query(QmiService service, const char* timeoutText, const R& slot, const R& zero,
                      const std::function<void(QmiClient*, Call*)>& start)
{
    QmiClient* client = get_client(service);
    if (!client) {
        tarvex::Logger::log(tarvex::level::err, "%s client not created", qmihelpers::serviceName(service));
        return zero;
    }
    Call* call = beginCall();
    onLoop([start, client, call] { start(client, call); });
    if (!waitForDone(timeoutText))
        return zero;
    std::lock_guard<std::mutex> lock(m_mutex);
    return slot;
}

template <typename Output>
Output* QMIDeviceCtl::acceptReply(Call* call, Output* out, GError** error, gboolean (*result)(Output*, GError**),
                                  void (*unref)(Output*), const char* noReply, const char* refused, bool toStderr)
{
    const char* failure = nullptr;
    if (!out)
        failure = noReply;
    else if (!result(out, error)) {
        failure = refused;
        unref(out);
    }
    if (!failure)
        return out;
    if (toStderr)
        g_printerr(failure, qmihelpers::errorText(*error));
    else
        tarvex::Logger::log(tarvex::level::err, failure, qmihelpers::errorText(*error));
    g_clear_error(error);
    finishCall(call);
    return nullptr;
}

namespace qmihelpers {

// An enumeration value as the modem sent it. libqmi stores whatever number
// arrived; C++ must not read it through the enumeration type when it lies
// outside the enumeration's values, so it is kept and read as a number.
template <typename E>
struct Wire {
    using Number = std::conditional_t<sizeof(E) == sizeof(uint64_t), uint64_t, uint32_t>;
    static_assert(sizeof(E) == sizeof(Number), "libqmi enumerations are 32 or 64 bits wide");
    Number value = 0;

    E* out() { return reinterpret_cast<E*>(&value); }  // for libqmi's getters
    E e() const { return static_cast<E>(value); }       // for libqmi's value-to-text functions
};

}  // namespace qmihelpers
