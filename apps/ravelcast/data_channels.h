#pragma once
// A viewer's data channels: "joystick" (control bytes to the flight-link
// client), "telemetry" (both ways through the telemetry proxy) and "bitrate"
// (reports for the adaptive bitrate controller). Every channel is unordered
// without retransmission: a late stick command or telemetry frame is worth
// less than the next one.

#include <functional>
#include <memory>
#include <string>

#include "rtc/common.hpp"

class Client;

void addDataChannel(const std::shared_ptr<Client>& client, const std::string& label, std::function<void()> onOpen,
                    std::function<void(rtc::binary)> onBinary, std::function<void(rtc::string)> onText);

// The three channels with the program's handlers, in the order viewers
// expect them.
void addViewerDataChannels(const std::shared_ptr<Client>& client, const std::string& id);

// A viewer's {"available","incoming"} report: both read as signed 32-bit
// numbers (floats cut towards zero, booleans 1 and 0) and handed to the
// bitrate controller. Anything else is logged and dropped; nothing throws.
void handleBitrateMessage(const std::string& id, const std::string& text);
