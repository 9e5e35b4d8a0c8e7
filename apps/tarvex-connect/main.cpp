// tarvex-connect: keeps the cellular uplink up and drives the status panel.

#include <string>

#include <CLI/CLI.hpp>

#include "connection_manager.h"
#include "tarvex/globals.h"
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

    return uplink::run_connection_manager(iface, device, verbose, probes);
}
