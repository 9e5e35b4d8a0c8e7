// pellary: logs the SMS stored on and arriving at the cellular modem.
// Start-up: command line, settings, logger, AT port, parser and reader
// thread, the start-up exchange; then the reader thread logs each new
// message the modem announces until the process is killed.

#include <cstdio>
#include <exception>
#include <thread>

#include <CLI/CLI.hpp>

#include "sat_parser.h"
#include "serial_port.h"
#include "sms_handlers.h"
#include "sms_monitor.h"
#include "tarvex/globals.h"
#include "tarvex/logger.h"

using tarvex::Logger;
using tarvex::level;

namespace {

constexpr int kBaudRate = 115200;
constexpr unsigned kLogFileKiB = 1048576;
constexpr unsigned kLogFiles = 3;

int run(int argc, char** argv)
{
    CLI::App app{"Allowed options"};
    bool verbose = false;
    app.add_flag("-v,--verbose", verbose, "Enable debug logs");
    CLI11_PARSE(app, argc, argv);

    tarvex::Globals::m_parameters.init();
    const LoggerSettings log_settings = tarvex::Globals::m_parameters.loggerSettings();
    const int log_level = verbose ? 0 : log_settings.logLevel;
    Logger::init_cleanup("pellary", "", tarvex::LoggerType::Spd, static_cast<level>(log_level), kLogFileKiB,
                         kLogFiles);
    sat_set_log_handler(sat_log_bridge);

    // A message deleted from the modem must have been recorded first.
    g_sms.deletions_allowed = log_level >= 0 && log_level <= static_cast<int>(level::info);
    if (!g_sms.deletions_allowed)
        std::fprintf(stderr,
                     "pellary: log level %d hides received messages; no message is deleted from the modem\n",
                     log_level);

    const tarvex::BoardConfig& board = tarvex::Globals::m_board_config;
    const std::string path = board.modem_type == tarvex::BoardConfig::kModemNone ? "" : board.at_port;
    if (path.empty()) {
        Logger::log(level::critical, "Modem serial port is empty");
        return 1;
    }
    const int fd = open_serial_port(path.c_str(), kBaudRate);
    if (fd < 0) {
        Logger::log(level::critical, "Error on setup serial port: '%s'", path.c_str());
        return 1;
    }
    set_port_fd(fd);

    static sat_parser parser{};
    if (sat_init(&parser, &kPortIo, g_sms_commands, kSmsCommandCount) != 0) {
        Logger::log(level::critical, "Could not set up the AT parser");
        return 1;
    }
    parser.generic_handler = handle_sms_line;
    parser.timeout = 1000;
    g_sms.parser = &parser;
    std::thread reader(reader_thread, &parser, path);

    if (!run_startup(&parser)) {
        g_running = false;
        reader.join();
        return 1;
    }
    g_poll_enabled = true;
    // Nothing clears the running flag: this waits until the process is killed.
    reader.join();
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        Logger::log(level::critical, "%s", e.what());
        return 1;
    }
}
