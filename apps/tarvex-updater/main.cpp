// tarvex-updater: stops the application services, then installs the local
// firmware image and preserved files (on boards that update locally) and
// whatever the update server has for this device. Runs once per start.

#include <CLI/CLI.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "curl_client.h"
#include "tarvex/globals.h"
#include "tarvex/logger.h"
#include "tarvex/shared_records.h"
#include "tarvex/system_ctl.h"
#include "tarvex/url_parser.h"
#include "updater.h"

using tarvex::Logger;
using tarvex::level;

namespace {

// Set by -s/--stop-all: only stop the services, then exit with 0.
bool stop_all = false;
// Set by -v/--verbose: logs at trace level instead of the configured level.
bool verbose = false;

// The server's scheme and host under "/api/bv"; empty when the configured
// server URL does not parse, which fails the remote step on its own.
std::string remoteDefault()
{
    const auto url = URLParser::parse_url(tarvex::Globals::m_parameters_constants.serverUrl());
    if (!url)
        return {};
    return url->scheme + "://" + url->host + "/api/bv";
}

const std::vector<std::pair<std::string, std::string>>& preservedFiles()
{
    // Built once on first call and kept in static storage, so a reference to it stays valid for
    // the rest of the run; each file is restored to the same path it had.
    static const std::vector<std::pair<std::string, std::string>> files = [] {
        std::vector<std::pair<std::string, std::string>> list;
        for (const char* path : {
                 "/opt/tarvex/constants.json",
                 "/etc/init.d/common-functions.sh",
                 "/etc/init.d/monitor-daemon.sh",
                 "/etc/init.d/S80dnsmasq",
                 "/etc/init.d/S80tarvex-connect",
                 "/etc/init.d/S81tarvex-updater",
                 "/etc/init.d/S82ffmpeg-rtsp-restreamer",
                 "/etc/init.d/_S83streamer",
                 "/etc/init.d/_S84tarvex",
                 "/etc/network/interfaces",
                 "/etc/resolv.conf",
                 "/etc/resolv.conf.upstream",
                 "/etc/dnsmasq.conf",
             })
            list.emplace_back(path, path);
        return list;
    }();
    return files;
}

}  // namespace

int main(int argc, char** argv)
{
    // Computed before parsing, so --remote can replace it and the help text shows it as the
    // default.
    std::string remote = remoteDefault();
    std::string device = "/dev/mtd0";
    std::string firmware = "/firmware/sysimage-nand.img";
    const std::string package = "/firmware/update.tar.gz";
    const std::string sourcePartition = "/dev/mmcblk0p2";
    const std::string targetMtd = "/dev/mtd4";

    CLI::App app{"Allowed options", ""};
    app.add_option("-D,--device", device, "MTD device")->capture_default_str();
    app.add_option("-f,--firmware", firmware, "Firmware path")->capture_default_str();
    app.add_option("-r,--remote", remote, "Remote update url")->capture_default_str();
    app.add_flag("--force", force_update, "Force update. Ignore md5 check");
    app.add_flag("--skip-validate", skip_validate, "SSL skip validate certificates");
    app.add_flag("-s,--stop-all", stop_all, "Stop all application services ONLY");
    app.add_flag("-v,--verbose", verbose, "Enable debug logs");
    // On a parse error or --help, CLI11 returns from main with its exit code before logging is set
    // up.
    CLI11_PARSE(app, argc, argv);

    // Parameters are loaded before the logger, whose level and rotation sizes come from them.
    tarvex::Globals::m_parameters.init();
    const auto logger = tarvex::Globals::m_parameters.loggerSettings();
    Logger::init_cleanup("tarvex-updater", "", tarvex::LoggerType::Spd,
                         verbose ? level::trace : static_cast<level>(logger.logLevel), logger.maxSizeKB,
                         logger.maxFiles);

    // The status is cleared at the start and set to an exception's text only on a critical failure
    // below.
    tarvex::SharedExternalModule::updateStateStr("Stopping...");
    tarvex::SharedExternalModule::updateStatusStr("");
    SystemCtl::stopApplicationServices();
    // With --stop-all the services stay stopped and no update runs.
    if (stop_all) {
        Logger::log(level::info, "Stop all application services ONLY");
        return 0;
    }
    // Of the stopped services, only these two come back before the update runs.
    SystemCtl::restart(SystemCtl::MainApp);
    SystemCtl::restart(SystemCtl::StarlinkStub);

    auto updater = std::make_unique<Updater>();
    tarvex::SharedExternalModule::updateStateStr("Fetching...");

    // -1 until a step returns a value; main returns it, so -1 becomes exit status 255.
    int result = -1;
    try {
        // Only boards configured for local update flash the image and copy the preserved files;
        // the remote step runs on every board.
        if (tarvex::Globals::m_board_config.local_update) {
            Logger::log(level::info, "Try local firmware update");
            result = updater->localFirmwareUpdate(device, firmware);
            if (result == 0)
                Logger::log(level::info, "Local firmware update successfully");
            pauseFor(std::chrono::seconds(1));

            Logger::log(level::info, "Try files update");
            result = updater->filesUpdate(sourcePartition, targetMtd, preservedFiles());
            if (result == 0)
                Logger::log(level::info, "Files update successfully");
            pauseFor(std::chrono::seconds(1));
        }
        // A remote step that throws must not exit with a local step's 0.
        result = -1;
        Logger::log(level::info, "Try remote firmware update");
        // The exit status is this step's result alone; the local steps' results only decide what
        // is logged.
        result = updater->remoteFirmwareUpdate(remote, package);
        if (result != 0) {
            pauseFor(std::chrono::seconds(1));
            Logger::log(level::err, "Firmware update failed");
        } else {
            Logger::log(level::info, "Remote firmware update successfully");
            pauseFor(std::chrono::seconds(1));
        }
    } catch (const std::exception& e) {
        // Any std::exception from a step is logged, and its text becomes the shared status; result
        // keeps -1.
        Logger::log(level::critical, "Firmware update critical: %s", e.what());
        tarvex::SharedExternalModule::updateStatusStr(e.what());
    }

    // Reached after success, failure or a caught exception alike.
    tarvex::SharedExternalModule::updateStateStr("Ready...");
    // The Updater is destroyed before the flush, so whatever its teardown logs is written out
    // before exit.
    updater.reset();
    Logger::flush();
    return result;
}
