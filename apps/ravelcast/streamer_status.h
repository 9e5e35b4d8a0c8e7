#pragma once
// What the streamer's main thread and helper tasks do besides signalling: the
// status lines every 2 s, the status LED that blinks with the samples sent,
// the bitrate record for the camera side, and the WebRTC layer's log lines.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "rtc/common.hpp"
#include "tarvex/adaptive_bitrate_controller.h"
#include "tarvex/logger.h"

class GpioCtlI;

// The line chosen for the camera type at start-up; empty when the board has none.
extern std::unique_ptr<GpioCtlI> statusLed;
// CameraSettings::abr_bitrate as read at start-up (0 or 1).
extern std::atomic<std::uint8_t> abrEnabledFlag;

// One pass of the status loop: "Clients: %u" and a line per viewer (only
// when there are viewers), "Queue size: %u", "Stream is %s" when a stream
// exists, and "Video source is %s" while a running stream's video source
// cannot take packets (its address cannot be bound). All at debug level.
void logStatus();
// Removes the viewers not connected within `connectDeadline` of their
// request, then logs the status; every 2 s while the run flag is set.
void loop(std::chrono::steady_clock::duration connectDeadline);
// The status loop with ClientRegistry::kConnectDeadline.
void loop();

// Writes ledState to the status LED every 1 ms while the run flag is set; 0.
int runLedLoop();

// The 9 bytes of /tmp/abr.lock: the flag, then available and incoming as
// signed 32-bit little-endian numbers.
std::array<char, 9> abrRecordBytes(const AdaptiveBitrateController::BitrateInfo& info, std::uint8_t enabled);
// Replaces the file's content with the record, under its lock; failures logged.
void writeAbrRecord(const AdaptiveBitrateController::BitrateInfo& info);
void writeAbrRecord(const std::string& path, const AdaptiveBitrateController::BitrateInfo& info);

tarvex::level loggerLevelFor(rtc::LogLevel level);
// The layer's log hook: its line at the mapped level, without secrets, then a flush.
void rtcLogCallback(rtc::LogLevel level, std::string message);
