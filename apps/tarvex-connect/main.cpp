// tarvex-connect: keeps the cellular uplink up and drives the status panel.

#include <csignal>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>

#include "interface_manager.h"
#include "log.h"
#include "panel_thread.h"
#include "process_hooks.h"
#include "tarvex/globals.h"
#include "tarvex/logger.h"
#include "tarvex/modem_ctl.h"
#include "uplink_loop.h"

int main(int argc, char** argv)
{
    const tarvex::BoardConfig& board = tarvex::Globals::m_board_config;
    std::string device = board.qmi_device;
    std::string iface = board.net_iface;
    bool verbose = false;
    const std::list<std::string> probes = uplink::default_probe_addresses();

    CLI::App app{"Allowed options"};
    app.add_option("-D,--device", device, "Specify device path");
    app.add_option("-i,--interface", iface, "Device WAN interface");
    app.add_flag("-v,--verbose", verbose, "Enable debug logs");
    CLI11_PARSE(app, argc, argv);

    ModemCtlI::setPowerState(true);

    // The flag goes up before the handler is in place: a stop signal during
    // the settings load below (which may wait on the file's lock) must not be
    // overwritten by the start-up.
    tarvex::Globals::m_threads_started.store(true);
    std::signal(SIGTERM, uplink::handle_stop_signal);
    std::signal(SIGINT, uplink::handle_stop_signal);

    tarvex::Globals::m_parameters.init();
    const LoggerSettings logger = tarvex::Globals::m_parameters.loggerSettings();
    tarvex::Logger::init_cleanup("tarvex-connect", "", tarvex::LoggerType::Spd,
                                 verbose ? tarvex::level::trace : static_cast<tarvex::level>(logger.logLevel),
                                 static_cast<unsigned>(logger.maxSizeKB), static_cast<unsigned>(logger.maxFiles));
    sconnman::log_function = uplink::log_hook;
    sconnman::init_netlink_ctx();

    std::thread panel(uplink::panel_thread);
    uplink::uplink_loop(iface.c_str(), device.c_str(), probes);
    if (panel.joinable())
        panel.join();
    ModemCtlI::setPowerState(false);
    return 0;
}
