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
#include "tarvex/qmi_device_ctl.h"
#include "uplink_loop.h"

namespace uplink {

int run_connection_manager(const std::string& iface, const std::string& device, bool verbose,
                           const std::list<std::string>& probes)
{
    ModemCtlI::setPowerState(true);

    // The flag goes up before the handler is in place: a stop signal during
    // the settings load below (which may wait on the file's lock) must not be
    // overwritten by the start-up.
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
    QMIDeviceCtl::setStopCheck([] { return !running(); });
    // Nor may udhcpc waiting for a server that does not answer.
    sconnman::stop_requested = [] { return !running(); };

    tarvex::Globals::m_parameters.init();
    const LoggerSettings logger = tarvex::Globals::m_parameters.loggerSettings();
    tarvex::Logger::init_cleanup("tarvex-connect", "", tarvex::LoggerType::Spd,
                                 verbose ? tarvex::level::trace : static_cast<tarvex::level>(logger.logLevel),
                                 static_cast<unsigned>(logger.maxSizeKB), static_cast<unsigned>(logger.maxFiles));
    sconnman::log_function = log_hook;
    sconnman::init_netlink_ctx();

    std::thread panel(panel_thread);
    uplink_loop(iface.c_str(), device.c_str(), probes);
    if (panel.joinable())
        panel.join();
    // The press outlasts the program: a stop ends it within 2 s.
    ModemCtlI::startPowerOff();
    return 0;
}

}  // namespace uplink
