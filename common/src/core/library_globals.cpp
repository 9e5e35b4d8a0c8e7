// Every process-wide object of the library, defined in one translation unit
// because C++ orders dynamic initialisation only within a translation unit.
// They are constructed in the order below before any program's main(), and
// destroyed in the reverse order at exit: the logger slot goes before the
// stores, so what the stores log while being destroyed goes to stderr.

#include <mutex>
#include <string>

#include "tarvex/defaults.h"
#include "tarvex/logger.h"

namespace tarvex {

// Constant-initialised: usable by any static initialiser of any library or
// program, whatever the order.
constinit const std::string Defaults::ssid = "Zolva-AP";
constinit const std::string Defaults::modem_file_lock = "/tmp/modem.lock";
constinit std::mutex Logger::_mutex;

namespace {
// Every shared path is this root followed by its literal.
const std::string root_prefix = "";
}  // namespace

// 1-2. The default settings and constants documents.
// 5. The service tables.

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

// 7-9. The settings and constants stores, the board profile.

// 10. The logger slot: destroyed before the stores above.
std::unique_ptr<LoggerI> Logger::_ilogger;

}  // namespace tarvex
