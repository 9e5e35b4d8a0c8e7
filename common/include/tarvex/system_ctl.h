#pragma once
// Starts and stops services through the board's init scripts. Each service is
// one bit of a service mask; the tables are filled at library load and
// read-only afterwards, so every operation may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "tarvex/command_runner.h"

class SystemCtl {
public:
    enum Services : int {
        MainApp = 0x1,
        FfmpegRtspRestreamer = 0x2,
        Streamer = 0x4,
        Updater = 0x8,
        Connect = 0x10,
        RkUsbCapture = 0x20,
        RkIpcCamera = 0x40,
        Verifier = 0x80,
        Nginx = 0x100,
        Ntp = 0x200,
        FfmpegDirectRestreamer = 0x400,
        LibcameraFfmpegDirectRestreamer = 0x800,
        CrsfStub = 0x1000,
        StarlinkStub = 0x2000,
        Hostapd = 0x4000,
    };

    // Main application, RTSP restreamer, streamer, both direct restreamers
    // and the satellite-dish stub.
    static constexpr int kApplicationServices = 0x2C07;

    // The init script's exit code; -1 when the bit has no script.
    static int start(Services service);
    static int stop(Services service);
    // Stop, pause 1 s, start; the start's result.
    static int restart(Services service);

    // Every set bit from 0x1 to 0x4000 in ascending order; the last run's
    // result, or the mask itself when no bit runs anything.
    static int startByMask(int mask);
    static int stopByMask(int mask);
    static int startApplicationServices();
    static int stopApplicationServices();

    // Rewrites the restreamer scripts of the configured camera type and
    // restarts their services; throws on malformed camera settings.
    static int restartCameras();

    // `format` holds at most one "%s", replaced by the unit name, and "%%"
    // for a percent sign; the command is built in the caller's buffer of
    // `size` bytes. A format of another shape, a unit name outside systemd's
    // unit-name characters or a command that does not fit runs nothing: the
    // procedure gives -1, the function no output and status 1.
    static int sendSystemdProcedure(std::string_view format, const std::string& unit, char* buffer,
                                    std::size_t size);
    static execute_return sendSystemdFunction(std::string_view format, const std::string& unit, char* buffer,
                                              std::size_t size);

    // Services are controlled through the init scripts: only the busybox
    // table is consulted; the other two are kept for other init systems.
    static constexpr std::uint8_t m_systemctl_type = 2;
    static const std::map<Services, std::string> m_systemd_table;
    static const std::map<Services, std::string> m_supervisord_table;
    static const std::map<Services, std::string> m_busybox_table;
};
