// Every process-wide object of the library, defined in one translation unit
// because C++ orders dynamic initialisation only within a translation unit.
// They are constructed in the order below before any program's main(), and
// destroyed in the reverse order at exit: the logger slot goes before the
// stores, so what the stores log while being destroyed goes to stderr.

#include <mutex>
#include <string>

#include "tarvex/defaults.h"
#include "tarvex/external_sim_module.h"
#include "tarvex/globals.h"
#include "tarvex/log_archiver.h"
#include "tarvex/logger.h"
#include "tarvex/oled_screen.h"
#include "tarvex/system_ctl.h"

namespace tarvex {

// Constant-initialised: usable by any static initialiser of any library or
// program, whatever the order. clang 14 cannot constant-initialise a
// std::string of libstdc++ 12; there they are initialised ahead of every
// ordinary static initialiser instead.
#if defined(__clang__)
#define TARVEX_FIRST_INITIALISED [[gnu::init_priority(101)]]
#else
#define TARVEX_FIRST_INITIALISED constinit
#endif
TARVEX_FIRST_INITIALISED const std::string Defaults::ssid = "Zolva-AP";
TARVEX_FIRST_INITIALISED const std::string Defaults::modem_file_lock = "/tmp/modem.lock";
constinit std::mutex Logger::_mutex;

// Builds that must never reach the host's files (fuzz targets, which run
// outside the test sandbox) move every shared path under a root of their own.
#ifndef TARVEX_ROOT_PREFIX
#define TARVEX_ROOT_PREFIX ""
#endif

namespace {
// Every shared path is this root followed by its literal.
const std::string root_prefix = TARVEX_ROOT_PREFIX;
}  // namespace

// 1-2. The default settings and constants documents.
}  // namespace tarvex

const nlohmann::json Parameters::defaultParameters = {
    {"OSK_CAM_TYPE", 0},
    {"OSK_DOMAIN", 0},
    {"camUrl", "rtsp://192.168.144.25:8554/main.264"},
};
const nlohmann::json ParametersConstants::defaultConstants = {
    {"serverUrl", "https://cloud.tarvex.io"},
};

// 3. The two I2C device singletons: defined here so that they go after the
// settings stores, the paths and the service tables, and before the default
// documents.
std::unique_ptr<tarvex::i2c::Ctl> tarvex::i2c::Ssd1306CtlI::s_device;
std::unique_ptr<tarvex::i2c::Ctl> tarvex::i2c::ExternalModuleSIMCtlI::s_device;

// 5. The service tables: every bit has an entry in each; an empty name means
// the service has none of that kind.

const std::map<SystemCtl::Services, std::string> SystemCtl::m_systemd_table = {
    {MainApp, "tarvex-daemon.service"},
    {FfmpegRtspRestreamer, "ffmpeg-rtsp-restreamer-daemon.service"},
    {Streamer, "streamer-daemon.service"},
    {Updater, "tarvex-updater-daemon.service"},
    {Connect, ""},
    {RkUsbCapture, ""},
    {RkIpcCamera, ""},
    {Verifier, "verifier-daemon.service"},
    {Nginx, "nginx.service.service"},
    {Ntp, ""},
    {FfmpegDirectRestreamer, "ffmpeg-direct-restreamer-daemon.service"},
    {LibcameraFfmpegDirectRestreamer, "libcamera-ffmpeg-direct-restreamer-daemon.service"},
    {CrsfStub, "crsf-stub-daemon.service"},
    {StarlinkStub, "starlink-stub-daemon.service"},
    {Hostapd, "hostapd-daemon.service"},
};

const std::map<SystemCtl::Services, std::string> SystemCtl::m_supervisord_table = {
    {MainApp, "tarvex"},
    {FfmpegRtspRestreamer, "ffmpeg-rtsp-restreamer"},
    {Streamer, "streamer"},
    {Updater, "tarvex-updater"},
    {Connect, "tarvex-connect"},
    {RkUsbCapture, ""},
    {RkIpcCamera, ""},
    {Verifier, ""},
    {Nginx, ""},
    {Ntp, ""},
    {FfmpegDirectRestreamer, ""},
    {LibcameraFfmpegDirectRestreamer, ""},
    {CrsfStub, ""},
    {StarlinkStub, ""},
    {Hostapd, ""},
};

// The direct restreamers have no init script: starting or stopping them is
// refused.
const std::map<SystemCtl::Services, std::string> SystemCtl::m_busybox_table = {
    {MainApp, "/etc/init.d/_S84tarvex"},
    {FfmpegRtspRestreamer, "/etc/init.d/S82ffmpeg-rtsp-restreamer"},
    {Streamer, "/etc/init.d/_S83streamer"},
    {Updater, "/etc/init.d/S81tarvex-updater"},
    {Connect, "/etc/init.d/S80tarvex-connect"},
    {RkUsbCapture, "/etc/init.d/_S85rk-usb-capture"},
    {RkIpcCamera, "/etc/init.d/_S86rk-ipc-camera"},
    {Verifier, "/etc/init.d/S90verifier"},
    {Nginx, "/etc/init.d/S50nginx"},
    {Ntp, "/etc/init.d/S49ntp"},
    {FfmpegDirectRestreamer, ""},
    {LibcameraFfmpegDirectRestreamer, ""},
    {CrsfStub, "/etc/init.d/S79crsf-stub"},
    {StarlinkStub, "/etc/init.d/S78starlink-stub"},
    {Hostapd, "/etc/init.d/S91hostapd"},
};

namespace tarvex {

// 6. The fixed paths.
const std::string Defaults::rtsp_sdp_file = root_prefix + "/opt/tarvex/rtsp.sdp";
const std::string Defaults::ffmpeg_direct_restreamer_script = root_prefix + "/usr/bin/ffmpeg-direct-restreamer.sh";
const std::string Defaults::libcamera_ffmpeg_direct_restreamer_script =
    root_prefix + "/usr/bin/libcamera-ffmpeg-direct-restreamer.sh";
const std::string Defaults::ffmpeg_rtsp_restreamer_script = root_prefix + "/usr/bin/ffmpeg-rtsp-restreamer.sh";
const std::string Defaults::ffmpeg_camerashot_script = root_prefix + "/usr/bin/ffmpeg-camerashot.sh";
const std::string Defaults::mstool_bin_path = root_prefix + "/usr/bin/ms-tools-cli";
const std::string Defaults::grpcurl_bin_path = root_prefix + "/usr/bin/grpcurl";
const std::string Defaults::mstool_eeprom_path = root_prefix + "/opt/tarvex/eeprom";
const std::string Defaults::log_path = root_prefix + "/opt/tarvex";
const std::string Defaults::camerashot_file = root_prefix + "/tmp/camshot.jpg";
const std::string Defaults::bonk = "Wq4Hs9Lm2Pz7Xc1Vb8Nd3Kf6Gt0Ry5Ue";
const std::string Defaults::bonk_file = root_prefix + "/opt/tarvex/bonk.key";
const std::string Defaults::abr_file_lock = root_prefix + "/tmp/abr.lock";
const std::string Defaults::extern_file_lock = root_prefix + "/tmp/extern.lock";
const std::string Defaults::hostapd_conf_file = root_prefix + "/etc/hostapd/hostapd.conf";
const std::string Defaults::dnsmasq_conf_file = root_prefix + "/etc/dnsmasq.conf";
const std::string Defaults::rkipc_conf_file = root_prefix + "/userdata/rkipc.ini";

// 7-9. The settings and constants stores, the board profile. The stores log
// their load on the fallback path (stderr): no log back end exists yet.
Parameters Globals::m_parameters(root_prefix + "/opt/tarvex/params.json", false);
ParametersConstants Globals::m_parameters_constants(root_prefix + "/opt/tarvex/constants.json", false);
BoardConfig Globals::m_board_config = BoardConfigs::getAllwinnerV3sBrevlonOskConfig();
constinit std::atomic<bool> Globals::m_threads_started{false};

// 10. The logger slot: destroyed before the stores above.
std::unique_ptr<LoggerI> Logger::_ilogger;

}  // namespace tarvex

// 11. The log archiver's salt.
const std::string LogArchiver::salt = "Kq9Rvm";
