#pragma once
// Compiled-in paths, names and ports shared by the programs.

#include <string>

namespace tarvex::Defaults {

// Valid before any start-up code runs (constant-initialised).
extern const std::string ssid;             // "Zolva-AP"
extern const std::string modem_file_lock;  // "/tmp/modem.lock"

// Valid from library load, before any program's main().
extern const std::string rtsp_sdp_file;
extern const std::string ffmpeg_direct_restreamer_script;
extern const std::string libcamera_ffmpeg_direct_restreamer_script;
extern const std::string ffmpeg_rtsp_restreamer_script;
extern const std::string ffmpeg_camerashot_script;
extern const std::string mstool_bin_path;
extern const std::string grpcurl_bin_path;
extern const std::string mstool_eeprom_path;
extern const std::string log_path;  // no trailing slash
extern const std::string camerashot_file;
// Default password of encrypted settings values; the password in force is
// tarvex::valuePassword(), which a root-only key file may override.
extern const std::string bonk;
extern const std::string bonk_file;  // "/opt/tarvex/bonk.key"
extern const std::string abr_file_lock;
extern const std::string extern_file_lock;
extern const std::string hostapd_conf_file;
extern const std::string dnsmasq_conf_file;
extern const std::string rkipc_conf_file;

inline constexpr int ws_local_port = 8090;
inline constexpr int rc_override_proxy_port = 9000;
inline constexpr int mavlink_proxy_port = 9010;
inline constexpr int mavlink_local_port = 9020;
inline constexpr int mavlink_remote_port = 10000;

}  // namespace tarvex::Defaults
