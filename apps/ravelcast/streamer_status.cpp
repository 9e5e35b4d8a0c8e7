/*
 * Runs the streamer's side tasks: a status loop that drops viewers slow to connect, returns memory
 * to the system once the last viewer leaves and logs a status pass every 2 s; an LED loop that
 * copies ledState to the status line every millisecond; the 9-byte bitrate record written under a
 * file lock; and the mapping of WebRTC log levels onto the logger's. The loops run until the run
 * flag drops, and the bitrate record takes its flag from abrEnabledFlag.
 */
#include "streamer_status.h"

#include <malloc.h>

#include <cstring>
#include <exception>
#include <thread>
#include <vector>

#include "client.h"
#include "client_registry.h"
#include "dispatch_queue.h"
#include "log_secrets.h"
#include "run_flag.h"
#include "stream_manager.h"
#include "streamer_globals.h"
#include "tarvex/defaults.h"
#include "tarvex/file_lock.h"
#include "tarvex/gpio_ctl.h"

using tarvex::Logger;
using tarvex::level;
using namespace std::chrono_literals;

std::unique_ptr<GpioCtlI> statusLed;
std::atomic<std::uint8_t> abrEnabledFlag{0};

void logStatus()
{
    if (!clientRegistry.empty()) {
        Logger::log(level::debug, "Clients: %u", static_cast<unsigned>(clientRegistry.size()));
        clientRegistry.forEach([](const std::string& id, const std::shared_ptr<Client>& client) {
            Logger::log(level::debug, "\t %s: '%s'", id.c_str(), Client::stateText(client->getState()));
        });
    }
    Logger::log(level::debug, "Queue size: %u", static_cast<unsigned>(mainQueue.size()));
    if (const auto stream = streamManager.stream()) {
        const bool running = stream->isRunning();
        Logger::log(level::debug, "Stream is %s", running ? "Running" : "Stopped");
        // A running stream whose camera packets cannot arrive says why.
        if (const auto fault = running ? stream->videoFault() : std::string(); !fault.empty())
            Logger::log(level::debug, "Video source is %s", fault.c_str());
    }
}

void loop(std::chrono::steady_clock::duration connectDeadline)
{
    bool hadClients = false;
    while (streamerRunning()) {
        clientRegistry.removeUnconnected(connectDeadline);
        // Once the last viewer has gone, the memory its connections used goes
        // back to the system: the allocator would otherwise keep the freed
        // pieces of a day's viewers resident.
        const bool hasClients = !clientRegistry.empty();
        // Only the change from some viewers to none trims, once; later passes that stay empty do
        // not trim again.
        if (hadClients && !hasClients)
            malloc_trim(0);
        hadClients = hasClients;
        logStatus();
        sleepWhileRunning(2s);
    }
}

void loop()
{
    loop(ClientRegistry::kConnectDeadline);
}

int runLedLoop()
{
    while (streamerRunning()) {
        // A missing LED ends the loop with the same 0 as a normal stop, after one error line.
        if (!statusLed) {
            Logger::log(level::err, "GPIO LED not initialized");
            return 0;
        }
        statusLed->write(ledState.load());
        std::this_thread::sleep_for(1ms);
    }
    return 0;
}

std::array<char, 9> abrRecordBytes(const AdaptiveBitrateController::BitrateInfo& info, std::uint8_t enabled)
{
    std::array<char, 9> bytes{};
    bytes[0] = static_cast<char>(enabled);
    const auto put = [&bytes](std::size_t at, std::int32_t value) {
        const auto u = static_cast<std::uint32_t>(value);
        // Little-endian by shifts, whatever the host's byte order: 1500 (0x5DC) is written DC 05
        // 00 00, and -1 as FF FF FF FF after the unsigned cast.
        for (int i = 0; i < 4; ++i)
            bytes[at + i] = static_cast<char>((u >> (8 * i)) & 0xFF);
    };
    put(1, info.available);
    put(5, info.incoming);
    return bytes;
}

void writeAbrRecord(const std::string& path, const AdaptiveBitrateController::BitrateInfo& info)
{
    // A failure to take the lock or write the file is logged here; nothing is thrown to the
    // caller.
    try {
        FileLock lock(path, 100, 10);
        const auto bytes = abrRecordBytes(info, abrEnabledFlag.load());
        lock.writeToFile(std::vector<char>(bytes.begin(), bytes.end()));
    } catch (const std::exception& e) {
        Logger::log(level::err, "%s", e.what());
    }
}

void writeAbrRecord(const AdaptiveBitrateController::BitrateInfo& info)
{
    writeAbrRecord(tarvex::Defaults::abr_file_lock, info);
}

tarvex::level loggerLevelFor(rtc::LogLevel lvl)
{
    switch (lvl) {
    case rtc::LogLevel::None: return level::off;
    case rtc::LogLevel::Fatal: return level::critical;
    case rtc::LogLevel::Error: return level::err;
    case rtc::LogLevel::Warning: return level::warn;
    case rtc::LogLevel::Info: return level::info;
    case rtc::LogLevel::Debug: return level::debug;
    case rtc::LogLevel::Verbose: return level::trace;
    }
    // Reached only for a value outside the named levels; such a line is logged at the most
    // detailed level rather than dropped.
    return level::trace;
}

void rtcLogCallback(rtc::LogLevel lvl, std::string message)
{
    const auto mapped = loggerLevelFor(lvl);
    if (mapped != level::off)
        Logger::log(mapped, "%s", logsecrets::scrub(std::move(message)).c_str());
    // The flush runs even when the level maps to off.
    Logger::flush();
}
