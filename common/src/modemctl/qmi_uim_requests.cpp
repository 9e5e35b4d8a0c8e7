// UIM: the status of the SIM cards, and SIM power per slot.

#include "qmi_helpers.h"
#include "tarvex/qmi_device_ctl.h"

using tarvex::Logger;
using tarvex::level;
using namespace qmihelpers;

// The lambda sends the request with the object's timeout and cancellable and passes the Call as
// user data. The reply then arrives in get_card_status_ready with the Call pointing back at this
// object.
QMIDeviceCtl::CardStatus QMIDeviceCtl::getCardStatus()
{
    return query<CardStatus>(QMI_SERVICE_UIM, "Timeout get card status request", m_cardStatus, {},
                             [this](QmiClient* c, Call* call) {
                                 qmi_client_uim_get_card_status(
                                     QMI_CLIENT_UIM(c), nullptr, m_timeout, m_cancellable,
                                     reinterpret_cast<GAsyncReadyCallback>(get_card_status_ready), call);
                             });
}

void QMIDeviceCtl::get_card_status_ready(QmiClientUim* client, GAsyncResult* res, gpointer userData)
{
    // The callback gets no object pointer of its own, so the controller is recovered from the
    // Call.
    auto* call = static_cast<Call*>(userData);
    QMIDeviceCtl* self = call->ctl;
    GError* error = nullptr;
    QmiMessageUimGetCardStatusOutput* out = acceptReply(call, qmi_client_uim_get_card_status_finish(client, res, &error), &error,
                                     qmi_message_uim_get_card_status_output_get_result, qmi_message_uim_get_card_status_output_unref,
                                     "UIM get card status: %s", "UIM get card status: %s");
    // When acceptReply returns null, this callback does nothing more with the call.
    if (!out)
        return;
    Logger::log(level::info, "Successfully got card status");
    guint16 gwPrimary = 0, x1Primary = 0, gwSecondary = 0, x1Secondary = 0;
    GArray* cards = nullptr;
    // Failure to read the card status leaves the cached value as it was: the reply is released and
    // the call finishes with no update.
    if (!qmi_message_uim_get_card_status_output_get_card_status(out, &gwPrimary, &x1Primary, &gwSecondary,
                                                                 &x1Secondary, &cards, &error)) {
        Logger::log(level::err, "%s", errorText(error));
        g_clear_error(&error);
        qmi_message_uim_get_card_status_output_unref(out);
        finishCall(call);
        return;
    }
    Logger::log(level::debug, "Provisioning applications: ");
    Logger::log(level::debug, "\tPrimary GW: \t%u", static_cast<unsigned>(gwPrimary));
    Logger::log(level::debug, "\tPrimary 1X: \t%u", static_cast<unsigned>(x1Primary));
    Logger::log(level::debug, "\tSecondary GW: \t%u", static_cast<unsigned>(gwSecondary));
    Logger::log(level::debug, "\tSecondary 1X: \t%u", static_cast<unsigned>(x1Secondary));
    // Changes are made on a copy; m_cardStatus is assigned only inside the closure handed to
    // finishCall.
    CardStatus got = self->m_cardStatus;
    got.indexGwPrimary = gwPrimary;
    got.index1xPrimary = x1Primary;
    got.indexGwSecondary = gwSecondary;
    got.index1xSecondary = x1Secondary;
    // A null cards array is treated as no cards. Slots are logged from 1.
    for (guint i = 0; cards && i < cards->len; ++i) {
        const auto& card = g_array_index(cards, QmiMessageUimGetCardStatusOutputCardStatusCardsElement, i);
        Logger::log(level::info, "Slot [%i]: ", static_cast<int>(i + 1));
        Logger::log(level::info, "\tCard state: '%s'", orUnknown(qmi_uim_card_state_get_string(rawEnum(card.card_state))));
        Logger::log(level::info, "\tUPIN state: '%s'", orUnknown(qmi_uim_pin_state_get_string(rawEnum(card.upin_state))));
        // The raw numbers are stored, so states the enumeration does not name are still kept.
        got.cards.push_back({static_cast<uint32_t>(raw(card.card_state)), static_cast<uint32_t>(raw(card.upin_state))});
    }
    qmi_message_uim_get_card_status_output_unref(out);
    // The copy is moved into the closure that writes the cache.
    finishCall(call, [self, got = std::move(got)] { self->m_cardStatus = got; });
}

// Both directions share one action whose timeout text names the direction. The lambda builds the
// input for the chosen slot and sends it. On and off replies go to different callbacks, and both
// end in endPower.
bool QMIDeviceCtl::uimPower(bool on, uint8_t slot)
{
    return action(QMI_SERVICE_UIM, on ? "Timeout UIM power on sim request" : "Timeout UIM power off sim request",
                  [this, on, slot](QmiClient* c, Call* call) {
                      if (on) {
                          QmiMessageUimPowerOnSimInput* in = qmi_message_uim_power_on_sim_input_new();
                          qmi_message_uim_power_on_sim_input_set_slot(in, slot, nullptr);
                          qmi_client_uim_power_on_sim(QMI_CLIENT_UIM(c), in, m_timeout, m_cancellable,
                                                      reinterpret_cast<GAsyncReadyCallback>(uim_power_on_sim_ready), call);
                          // libqmi builds the request message during the send call, so the input
                          // can be released straight away.
                          qmi_message_uim_power_on_sim_input_unref(in);
                      } else {
                          QmiMessageUimPowerOffSimInput* in = qmi_message_uim_power_off_sim_input_new();
                          qmi_message_uim_power_off_sim_input_set_slot(in, slot, nullptr);
                          qmi_client_uim_power_off_sim(QMI_CLIENT_UIM(c), in, m_timeout, m_cancellable,
                                                       reinterpret_cast<GAsyncReadyCallback>(uim_power_off_sim_ready),
                                                       call);
                          qmi_message_uim_power_off_sim_input_unref(in);
                      }
                  });
}

bool QMIDeviceCtl::uimPowerOffSim(uint8_t slot)
{
    return uimPower(false, slot);
}

bool QMIDeviceCtl::uimPowerOnSim(uint8_t slot)
{
    return uimPower(true, slot);
}

// Shared tail of both power callbacks. on selects the log texts. Success sets m_actionAccepted,
// and it does so only inside the finishCall closure.
template <typename Output>
void QMIDeviceCtl::endPower(Call* call, Output* out, GError** error, gboolean (*result)(Output*, GError**),
                            void (*unref)(Output*), bool on)
{
    QMIDeviceCtl* self = call->ctl;
    // A refusal is reported as a failure, with the modem's reason.
    out = acceptReply(call, out, error, result, unref, on ? "UIM power on sim: %s" : "UIM power off sim: %s",
                      on ? "UIM power on sim refused: %s" : "UIM power off sim refused: %s");
    if (!out)
        return;
    // Only the result code matters for a power request, so the reply is released without reading
    // anything else.
    unref(out);
    Logger::log(level::debug, "Successfully performed SIM power %s", on ? "on" : "off");
    finishCall(call, [self] { self->m_actionAccepted = true; });
}

void QMIDeviceCtl::uim_power_off_sim_ready(QmiClientUim* client, GAsyncResult* res, gpointer userData)
{
    GError* error = nullptr;
    endPower(static_cast<Call*>(userData), qmi_client_uim_power_off_sim_finish(client, res, &error), &error,
             qmi_message_uim_power_off_sim_output_get_result, qmi_message_uim_power_off_sim_output_unref, false);
}

void QMIDeviceCtl::uim_power_on_sim_ready(QmiClientUim* client, GAsyncResult* res, gpointer userData)
{
    GError* error = nullptr;
    endPower(static_cast<Call*>(userData), qmi_client_uim_power_on_sim_finish(client, res, &error), &error,
             qmi_message_uim_power_on_sim_output_get_result, qmi_message_uim_power_on_sim_output_unref, true);
}
