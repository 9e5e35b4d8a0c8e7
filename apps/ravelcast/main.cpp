// ravelcast: the WebRTC streamer. Start-up in order: command line, settings
// and logger, camera settings, status LED, peer configurations, the flight
// link's proxies, signalling configurations, stream and bitrate callbacks,
// the five tasks, then the status loop on this thread. The default action of
// SIGTERM ends the process at any moment.

#include <CLI/CLI.hpp>

#include <exception>
#include <future>
#include <vector>

#include "rc_override_client.h"
#include "relay_certificate.h"
#include "relay_server.h"
#include "rtc/rtc.hpp"
#include "signalling.h"
#include "stream_manager.h"
#include "streamer_globals.h"
#include "streamer_status.h"
#include "tarvex/camera_settings.h"
#include "tarvex/defaults.h"
#include "tarvex/globals.h"
#include "tarvex/gpio_ctl.h"
#include "tarvex/logger.h"
#include "tarvex/logger_settings.h"
#include "telemetry_proxy.h"

using tarvex::Logger;
using tarvex::level;

int main(int argc, char** argv)
{
    CLI::App app{"Allowed options"};
    bool insecure = false;
    bool verbose = false;
    app.add_flag("-k,--insecure", insecure, "Disable TLS verification");
    app.add_flag("-v,--verbose", verbose, "Enable debug logs");
    CLI11_PARSE(app, argc, argv);

    // Outside the try: a failure after the tasks started lowers the run flag
    // first, so that leaving main does not wait on tasks that never end.
    std::vector<std::future<void>> tasks;
    std::future<int> ledTask;
    try {
        tarvex::Globals::m_parameters.init();
        const LoggerSettings logger = tarvex::Globals::m_parameters.loggerSettings();
        tarvex::Globals::m_threads_started = true;
        Logger::init_cleanup("ravelcast", "", tarvex::LoggerType::Spd,
                             verbose ? level::trace : static_cast<level>(logger.logLevel),
                             static_cast<unsigned>(logger.maxSizeKB), static_cast<unsigned>(logger.maxFiles));
        if (verbose || logger.logLevel == 0)
            rtc::InitLogger(rtc::LogLevel::Debug, rtcLogCallback);

        const CameraSettings camera = tarvex::Globals::m_parameters.cameraSettings();
        abrEnabledFlag = camera.abr_bitrate ? 1 : 0;

        const auto& board = tarvex::Globals::m_board_config;
        const auto& ledLine = camera.cameraType == CameraSettings::CSI ? board.led_mipi_gpio : board.led_eth_gpio;
        if (ledLine) {
            statusLed = std::make_unique<GpioCtl>(*ledLine);
            statusLed->init();
        }

        for (auto* config : {&remoteConfiguration, &localConfiguration}) {
            config->disableAutoNegotiation = true;
            config->iceTransportPolicy = rtc::TransportPolicy::All;
        }

        rcOverrideClient = std::make_unique<RcOverrideClient>("127.0.0.1", tarvex::Defaults::rc_override_proxy_port);
        telemetryProxy = std::make_unique<TelemetryProxy>(tarvex::Defaults::mavlink_proxy_port);
        telemetryProxy->setOnRecvCallback(telemetryOnRecvCallback);
        telemetryProxy->start();

        rtc::WebSocketConfiguration clientConfig;
        clientConfig.disableTlsVerification = insecure;
        rtc::WebSocketServerConfiguration relayConfig;
        relayConfig.port = static_cast<std::uint16_t>(tarvex::Defaults::ws_local_port);
        relayConfig.enableTls = !insecure;
        relayConfig.bindAddress = "0.0.0.0";
        // The local client trusts exactly the relay's own certificate; the
        // server's certificate checks stay on for the remote client.
        rtc::WebSocketConfiguration localClientConfig = clientConfig;
        if (relayConfig.enableTls) {
            const RelayCertificate certificate = makeRelayCertificate();
            relayConfig.certificatePemFile = certificate.certificatePath;
            relayConfig.keyPemFile = certificate.keyPath;
            localClientConfig.pinnedCertificatePem = certificate.certificatePem;
        }

        streamManager.addHandler([](Stream::StreamSourceType type, std::uint64_t time, rtc::binary sample) {
            onStreamSample(type, time, sample);
        });
        bitrateController.onCalculated(
            [](const AdaptiveBitrateController::BitrateInfo& info) { writeAbrRecord(info); });

        tasks.push_back(std::async(std::launch::async, refreshSignallingConfig));
        tasks.push_back(std::async(std::launch::async, [relayConfig] { runRelayServer(relayConfig); }));
        tasks.push_back(std::async(std::launch::async, [clientConfig] { runSignallingClient(clientConfig, false); }));
        tasks.push_back(std::async(std::launch::async, [localClientConfig] { runSignallingClient(localClientConfig, true); }));
        ledTask = std::async(std::launch::async, runLedLoop);

        loop();

        Logger::log(level::debug, "Cleaning up...");
        return 0;
    } catch (const std::exception& e) {
        Logger::log(level::err, "Error: %s", e.what());
        tarvex::Globals::m_threads_started = false;
        return -1;
    }
}
