// tarvex-connect: keeps the cellular uplink up and drives the status panel.

#include <signal.h>

#include <string>

#include <CLI/CLI.hpp>

#include "connection_manager.h"
#include "tarvex/globals.h"
#include "uplink_loop.h"

namespace {

// A stop signal must never end the program by its default action: from the
// first code of our own, before the library's start-up (which reads the
// settings and may wait on their lock), SIGTERM and SIGINT are held back
// until the stop handler is in place; one that came meanwhile is then
// delivered to it. Run from the executable's pre-initialisation array,
// ahead of every shared library's constructor.
void holdStopSignals(int, char**, char**)
{
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigprocmask(SIG_BLOCK, &stops, nullptr);
}

__attribute__((section(".preinit_array"), used)) void (*const kHoldStopSignals)(int, char**, char**) = holdStopSignals;

}  // namespace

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

    return uplink::run_connection_manager(iface, device, verbose, probes);
}
