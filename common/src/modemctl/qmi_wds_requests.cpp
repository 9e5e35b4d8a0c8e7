// WDS: the modem's autoconnect setting, the packet-service status and the
// IPv4 settings of the data connection. The connection itself is made by the
// modem's autoconnect; the system never starts the network itself.

#include <arpa/inet.h>

#include <cstring>

#include "qmi_helpers.h"
#include "tarvex/qmi_device_ctl.h"

using tarvex::Logger;
using tarvex::level;
using namespace qmihelpers;

namespace {

// strncpy leaves no terminator when name fills length bytes. Callers pass one less than a zeroed
// buffer's size, so its last byte stays 0. A null name leaves the buffer untouched, which for a
// zeroed buffer reads as empty.
char* copyName(char* destination, unsigned length, const char* name)
{
    if (name)
        std::strncpy(destination, name, length);
    return destination;
}

std::string dotted(uint32_t address)
{
    char text[INET_ADDRSTRLEN] = {};
    const uint32_t net = htonl(address);
    // The zeroed buffer means a failed conversion returns "".
    inet_ntop(AF_INET, &net, text, sizeof text);
    return text;
}

}  // namespace

char* wds_autoconnect_setting_to_str(char* destination, unsigned length, uint32_t value)
{
    static const char* const kNames[] = {"DISABLED", "ENABLED", "PAUSED"};
    // Values 0 to 2 are named. Any other value leaves the buffer unchanged.
    return copyName(destination, length, value < 3 ? kNames[value] : nullptr);
}

char* wds_autoconnect_setting_roaming_to_str(char* destination, unsigned length, uint32_t value)
{
    static const char* const kNames[] = {"ALLOWED", "ROAMING_HOME_ONLY"};
    return copyName(destination, length, value < 2 ? kNames[value] : nullptr);
}

char* wds_connection_status_to_str(char* destination, unsigned length, uint32_t value)
{
    static const char* const kNames[] = {"UNKNOWN", "DISCONNECTED", "CONNECTED", "SUSPENDED", "AUTHENTICATING"};
    // Unlike the two converters above, an out-of-range value is written as "UNKNOWN", the same
    // text as value 0.
    return copyName(destination, length, value < 5 ? kNames[value] : "UNKNOWN");
}

bool QMIDeviceCtl::setAutoconnect(QmiWdsAutoconnectSetting setting)
{
    // Roaming is always sent as allowed. Only the status comes from the argument.
    return action(QMI_SERVICE_WDS, "Timeout set autoconnect settings request", [this, setting](QmiClient* c, Call* call) {
        QmiMessageWdsSetAutoconnectSettingsInput* in = qmi_message_wds_set_autoconnect_settings_input_new();
        qmi_message_wds_set_autoconnect_settings_input_set_roaming(in, QMI_WDS_AUTOCONNECT_SETTING_ROAMING_ALLOWED,
                                                                   nullptr);
        qmi_message_wds_set_autoconnect_settings_input_set_status(in, setting, nullptr);
        qmi_client_wds_set_autoconnect_settings(QMI_CLIENT_WDS(c), in, m_timeout, m_cancellable,
                                                reinterpret_cast<GAsyncReadyCallback>(set_autoconnect_settings_ready),
                                                call);
        qmi_message_wds_set_autoconnect_settings_input_unref(in);
    });
}

bool QMIDeviceCtl::startAutoconnect()
{
    // The success line is logged only when the action reports acceptance.
    const bool accepted = setAutoconnect(QMI_WDS_AUTOCONNECT_SETTING_ENABLED);
    if (accepted)
        Logger::log(level::info, "Autoconnect started successfully");
    return accepted;
}

bool QMIDeviceCtl::stopAutoconnect()
{
    const bool accepted = setAutoconnect(QMI_WDS_AUTOCONNECT_SETTING_DISABLED);
    if (accepted)
        Logger::log(level::info, "Autoconnect stopped successfully");
    return accepted;
}

void QMIDeviceCtl::set_autoconnect_settings_ready(QmiClientWds* client, GAsyncResult* res, gpointer userData)
{
    auto* call = static_cast<Call*>(userData);
    // The controller comes from the Call, since the callback has no object pointer.
    QMIDeviceCtl* self = call->ctl;
    GError* error = nullptr;
    // A refusal is a failure the caller must see, not a success.
    QmiMessageWdsSetAutoconnectSettingsOutput* out =
        acceptReply(call, qmi_client_wds_set_autoconnect_settings_finish(client, res, &error), &error,
                    qmi_message_wds_set_autoconnect_settings_output_get_result,
                    qmi_message_wds_set_autoconnect_settings_output_unref, "setting autoconnect settings: %s",
                    "setting autoconnect settings refused: %s");
    if (!out)
        return;
    qmi_message_wds_set_autoconnect_settings_output_unref(out);
    // m_actionAccepted is set only on this path, and only from the closure run by finishCall.
    finishCall(call, [self] { self->m_actionAccepted = true; });
}

QMIDeviceCtl::AutoconnectSettings QMIDeviceCtl::autoconnectSettings()
{
    // The lambda sends the request with no input, and the reply is parsed by
    // get_autoconnect_settings_ready.
    return query<AutoconnectSettings>(
        QMI_SERVICE_WDS, "Timeout get autoconnect settings request", m_autoconnectSettings, {},
        [this](QmiClient* c, Call* call) {
            qmi_client_wds_get_autoconnect_settings(QMI_CLIENT_WDS(c), nullptr, m_timeout, m_cancellable,
                                                    reinterpret_cast<GAsyncReadyCallback>(get_autoconnect_settings_ready),
                                                    call);
        });
}

void QMIDeviceCtl::get_autoconnect_settings_ready(QmiClientWds* client, GAsyncResult* res, gpointer userData)
{
    auto* call = static_cast<Call*>(userData);
    QMIDeviceCtl* self = call->ctl;
    GError* error = nullptr;
    QmiMessageWdsGetAutoconnectSettingsOutput* out = acceptReply(call, qmi_client_wds_get_autoconnect_settings_finish(client, res, &error), &error,
                                     qmi_message_wds_get_autoconnect_settings_output_get_result, qmi_message_wds_get_autoconnect_settings_output_unref,
                                     "%s", "autoconnect settings result: %s");
    if (!out)
        return;
    // Both fields are optional in the reply. Each is copied only when its getter succeeds;
    // otherwise the cached value carries over.
    AutoconnectSettings got = self->m_autoconnectSettings;
    Wire<QmiWdsAutoconnectSetting> status;
    if (qmi_message_wds_get_autoconnect_settings_output_get_status(out, status.out(), nullptr)) {
        char text[32] = {};
        // sizeof text - 1 keeps the final byte zero, so the text stays terminated.
        Logger::log(level::info, "Autoconnect status: '%s'", wds_autoconnect_setting_to_str(text, sizeof text - 1, status.value));
        got.status = status.value;
    }
    Wire<QmiWdsAutoconnectSettingRoaming> roaming;
    if (qmi_message_wds_get_autoconnect_settings_output_get_roaming(out, roaming.out(), nullptr)) {
        char text[32] = {};
        Logger::log(level::info, "Autoconnect roaming: '%s'",
                    wds_autoconnect_setting_roaming_to_str(text, sizeof text - 1, roaming.value));
        got.roaming = roaming.value;
    }
    Logger::log(level::info, "Get autoconnect settings successfully");
    qmi_message_wds_get_autoconnect_settings_output_unref(out);
    finishCall(call, [self, got] { self->m_autoconnectSettings = got; });
}

uint32_t QMIDeviceCtl::connectionStatus()
{
    // The lambda asks for the packet-service status, whose reply is handled by
    // get_connection_status_ready.
    return query<uint32_t>(QMI_SERVICE_WDS, "Timeout get connection status request", m_connectionStatus, 0,
                           [this](QmiClient* c, Call* call) {
                               qmi_client_wds_get_packet_service_status(
                                   QMI_CLIENT_WDS(c), nullptr, m_timeout, m_cancellable,
                                   reinterpret_cast<GAsyncReadyCallback>(get_connection_status_ready), call);
                           });
}

void QMIDeviceCtl::get_connection_status_ready(QmiClientWds* client, GAsyncResult* res, gpointer userData)
{
    auto* call = static_cast<Call*>(userData);
    QMIDeviceCtl* self = call->ctl;
    GError* error = nullptr;
    QmiMessageWdsGetPacketServiceStatusOutput* out =
        acceptReply(call, qmi_client_wds_get_packet_service_status_finish(client, res, &error), &error,
                    qmi_message_wds_get_packet_service_status_output_get_result,
                    qmi_message_wds_get_packet_service_status_output_unref, "get connection status: %s",
                    "packet service status result: %s");
    if (!out)
        return;
    Wire<QmiWdsConnectionStatus> status;
    const bool has = qmi_message_wds_get_packet_service_status_output_get_connection_status(out, status.out(), &error);
    // The reply is released before the check. The status has already been read into status.value,
    // or the error into error.
    qmi_message_wds_get_packet_service_status_output_unref(out);
    // A missing connection status TLV is logged and the call is finished without touching
    // m_connectionStatus.
    if (!has) {
        Logger::log(level::err, "Connection status: %s", errorText(error));
        g_clear_error(&error);
        finishCall(call);
        return;
    }
    char text[32] = {};
    // The buffer is one byte larger than the length passed, so the name stays terminated.
    Logger::log(level::info, "Connection status: '%s'", wds_connection_status_to_str(text, sizeof text - 1, status.value));
    finishCall(call, [self, status = status.value] { self->m_connectionStatus = status; });
}

QMIDeviceCtl::CurrentSettings QMIDeviceCtl::currentSettings()
{
    return query<CurrentSettings>(QMI_SERVICE_WDS, "Timeout get current settings request", m_currentSettings, {},
                                  [this](QmiClient* c, Call* call) {
                                      // libqmi refuses the request without the settings it asks for.
                                      QmiMessageWdsGetCurrentSettingsInput* in = qmi_message_wds_get_current_settings_input_new();
                                      // Only the IP address, gateway and IP family are requested,
                                      // which are exactly the fields the callback reads.
                                      qmi_message_wds_get_current_settings_input_set_requested_settings(
                                          in,
                                          static_cast<QmiWdsRequestedSettings>(QMI_WDS_REQUESTED_SETTINGS_IP_ADDRESS |
                                                                               QMI_WDS_REQUESTED_SETTINGS_GATEWAY_INFO |
                                                                               QMI_WDS_REQUESTED_SETTINGS_IP_FAMILY),
                                          nullptr);
                                      qmi_client_wds_get_current_settings(
                                          QMI_CLIENT_WDS(c), in, m_timeout, m_cancellable,
                                          reinterpret_cast<GAsyncReadyCallback>(get_current_settings_ready), call);
                                      // libqmi builds the request message during the send call, so
                                      // the input can be released here.
                                      qmi_message_wds_get_current_settings_input_unref(in);
                                  });
}

void QMIDeviceCtl::get_current_settings_ready(QmiClientWds* client, GAsyncResult* res, gpointer userData)
{
    auto* call = static_cast<Call*>(userData);
    QMIDeviceCtl* self = call->ctl;
    GError* error = nullptr;
    QmiMessageWdsGetCurrentSettingsOutput* out = acceptReply(call, qmi_client_wds_get_current_settings_finish(client, res, &error), &error,
                                     qmi_message_wds_get_current_settings_output_get_result, qmi_message_wds_get_current_settings_output_unref,
                                     "get current settings: %s", "current settings result: %s");
    if (!out)
        return;
    // Each setting is optional. It overwrites the copy only when its getter succeeds, and the rest
    // keep their cached values.
    CurrentSettings got = self->m_currentSettings;
    Wire<QmiWdsIpFamily> family;
    if (qmi_message_wds_get_current_settings_output_get_ip_family(out, family.out(), nullptr)) {
        Logger::log(level::debug, "Current settings ip family: %u", static_cast<unsigned>(family.value));
        got.ipFamily = family.value;
    }
    // address is reused for three reads. Its value is used only after a getter has succeeded and
    // filled it.
    guint32 address;
    if (qmi_message_wds_get_current_settings_output_get_ipv4_address(out, &address, nullptr)) {
        Logger::log(level::debug, "Current settings ipv4: %s", dotted(address).c_str());
        got.ipv4Address = address;
    }
    if (qmi_message_wds_get_current_settings_output_get_ipv4_gateway_subnet_mask(out, &address, nullptr)) {
        Logger::log(level::debug, "Current settings subnet mask: %s", dotted(address).c_str());
        got.ipv4SubnetMask = address;
    }
    if (qmi_message_wds_get_current_settings_output_get_ipv4_gateway_address(out, &address, nullptr)) {
        Logger::log(level::debug, "Current settings gateway: %s", dotted(address).c_str());
        got.ipv4Gateway = address;
    }
    qmi_message_wds_get_current_settings_output_unref(out);
    // The copy reaches m_currentSettings only through the finishCall closure.
    finishCall(call, [self, got] { self->m_currentSettings = got; });
}

// Only the transport outcome is examined here. An error is logged with its code, or 0 when no
// error object was set. A reply is released without reading any field. The call is finished on
// both paths, and no cached state changes.
void QMIDeviceCtl::stop_network_ready(QmiClientWds* client, GAsyncResult* res, gpointer userData)
{
    GError* error = nullptr;
    QmiMessageWdsStopNetworkOutput* out = qmi_client_wds_stop_network_finish(client, res, &error);
    if (!out) {
        Logger::log(level::err, "stopping network: %s (0x%x)", errorText(error), error ? error->code : 0);
        g_clear_error(&error);
    } else {
        Logger::log(level::info, "Autoconnect disabled successfully");
        qmi_message_wds_stop_network_output_unref(out);
    }
    finishCall(static_cast<Call*>(userData));
}
