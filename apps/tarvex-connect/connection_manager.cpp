#include "connection_manager.h"

#include <signal.h>

#include <csignal>
#include <thread>

#include "command_runner.h"
#include "interface_manager.h"
#include "log.h"
#include "modem_ops.h"
#include "panel_thread.h"
#include "process_hooks.h"
#include "tarvex/globals.h"
#include "tarvex/logger.h"
#include "tarvex/modem_ctl.h"
#include "tarvex/parameters.h"
#include "tarvex/qmi_device_ctl.h"
#include "uplink_loop.h"

namespace uplink {

int run_connection_manager(const std::string& iface, const std::string& device, bool verbose,
                           const std::list<std::string>& probes)
{
    // The handler comes before the modem's power-on press: a stop asked
    // during the press, or while it waits for a press under way, is not held
    // back until the press is over. The flag goes up first, so that a stop
    // that came earlier is not overwritten by the start-up.
    tarvex::Globals::m_threads_started.store(true);
    std::signal(SIGTERM, handle_stop_signal);
    std::signal(SIGINT, handle_stop_signal);
    // Held back since the program's first instruction (main.cpp): a stop
    // that came during the start-up so far reaches the handler now.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
    // A silent modem must not hold a stop up for its time-outs.
    QMIDeviceCtl::setStopCheck(stopping);
    // Nor may udhcpc waiting for a server that does not answer.
    sconnman::stop_requested = stopping;
    // Nor another process holding the settings file's lock.
    Parameters::setStopCheck(stopping);

    // A stop before the key went high leaves the modem as it was, and so
    // calls off the power-off press as well.
    const bool poweredOn = ModemCtlI::powerOnUnlessStopping(stopping);
    tarvex::Globals::m_parameters.init();
    const LoggerSettings logger = tarvex::Globals::m_parameters.loggerSettings();
    tarvex::Logger::init_cleanup("tarvex-connect", "", tarvex::LoggerType::Spd,
                                 verbose ? tarvex::level::trace : static_cast<tarvex::level>(logger.logLevel),
                                 static_cast<unsigned>(logger.maxSizeKB), static_cast<unsigned>(logger.maxFiles));
    sconnman::log_function = log_hook;
    sconnman::init_netlink_ctx();

    // A stop during the start-up so far makes the panel moot: its devices
    // would be set up only to be shut down again.
    std::thread panel;
    if (running())
        panel = std::thread(panel_thread);
    uplink_loop(iface.c_str(), device.c_str(), probes);
    if (panel.joinable())
        panel.join();
    // The press outlasts the program: a stop ends it within 2 s.
    if (poweredOn)
        ModemCtlI::startPowerOff();
    return 0;
}

}  // namespace uplink
