// tarvex: the flight-link client. Reads top to bottom as its start-up order.

#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include "brevlon_client.h"
#include "process_exit.h"
#include "tarvex/globals.h"
#include "tarvex/logger.h"
#include "tarvex/shared_records.h"
#include "tarvex/system_ctl.h"

using tarvex::Logger;
using tarvex::level;

namespace {

// The one client of the process. Its destructor at normal exit is the
// clean-up that destroys a client still stored.
std::unique_ptr<BrevlonClient> g_client;
// Guards the handing of the client to the stop watcher against its release.
std::mutex g_client_mutex;

void stopClient()
{
    std::lock_guard<std::mutex> lock(g_client_mutex);
    if (g_client)
        g_client->requestStop();
}

// The rest of a stop announced by process_exit: join, destroy, flush, exit.
// Runs on the main thread only, never while Start is still running.
[[noreturn]] void finishExit()
{
    std::unique_ptr<BrevlonClient> client;
    {
        std::lock_guard<std::mutex> lock(g_client_mutex);
        client = std::move(g_client);
    }
    if (client) {
        client->Stop();
        client.reset();
    }
    Logger::flush();
    std::exit(process_exit::requested());
}

void finishIfRequested()
{
    if (process_exit::requested() != 0)
        finishExit();
}

void reportError(const std::exception& e)
{
    Logger::log(level::err, "Error: %s", e.what());
    tarvex::SharedExternalModule::updateStatusStr(e.what());
}

}  // namespace

int main(int argc, char** argv)
{
    process_exit::install(stopClient);

    CLI::App app{"Allowed options"};
    bool verbose = false;
    app.add_flag("-v,--verbose", verbose, "Enable debug logs");
    CLI11_PARSE(app, argc, argv);
    finishIfRequested();

    tarvex::Globals::m_parameters.init();
    const LoggerSettings logger = tarvex::Globals::m_parameters.loggerSettings();
    Logger::init_cleanup("tarvex", "", tarvex::LoggerType::Spd,
                         verbose ? level::trace : static_cast<level>(logger.logLevel),
                         static_cast<unsigned>(logger.maxSizeKB), static_cast<unsigned>(logger.maxFiles));
    finishIfRequested();

    {
        auto client = std::make_unique<BrevlonClient>();
        std::lock_guard<std::mutex> lock(g_client_mutex);
        g_client = std::move(client);
    }
    finishIfRequested();

    tarvex::SharedExternalModule::updateStateStr("Client");
    tarvex::SharedExternalModule::updateStatusStr("");

    try {
        tarvex::SharedExternalModule::updateStatusStr("Streams...");
        Logger::log(level::info, "restarting cameras");
        try {
            process_exit::StartupStep step;
            SystemCtl::restartCameras();
        } catch (const std::exception& e) {
            // A bad camera setting must not take the flight link down.
            reportError(e);
        }
        finishIfRequested();

        Logger::log(level::info, "restarting streamer");
        {
            process_exit::StartupStep step;
            SystemCtl::restart(SystemCtl::Streamer);
        }
        Logger::log(level::info, "streamer restarted");
        finishIfRequested();

        g_client->Start();
    } catch (const std::exception& e) {
        // The workers are stopped first, so none of them overwrites the
        // error text on the status screen before the program ends.
        g_client->requestStop();
        g_client->Stop();
        reportError(e);
        process_exit::request(SIGTERM);
        finishExit();
    }
    finishIfRequested();

    std::fflush(stdout);
    std::fflush(stderr);
    return 0;
}
