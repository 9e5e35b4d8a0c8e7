#include <string>

#include <gtest/gtest.h>

#include "tarvex/defaults.h"

namespace {

// Runs before every constructor of every library and program: only
// constant-initialised objects hold their values this early.
// Plain arrays: nothing of this program is initialised yet either.
char early_ssid[32];
char early_modem_lock[32];
void copyOut(const std::string& from, char (&to)[32])
{
    if (from.size() < sizeof to)
        __builtin_memcpy(to, from.data(), from.size());
}
void readBeforeAnyInitialiser()
{
    copyOut(tarvex::Defaults::ssid, early_ssid);
    copyOut(tarvex::Defaults::modem_file_lock, early_modem_lock);
}
__attribute__((section(".preinit_array"), used)) void (*const kPreinit)() = readBeforeAnyInitialiser;

}  // namespace

TEST(Defaults, NameAndModemLockAreValidBeforeAnyStartUpCode)
{
#if defined(__clang__)
    // clang 14 cannot constant-initialise a std::string of libstdc++ 12; its
    // builds initialise these first among the initialisers, still after a
    // pre-init function. The gcc build holds the promise.
    GTEST_SKIP() << "constant initialisation of std::string needs gcc here";
#endif
    EXPECT_STREQ(early_ssid, "Zolva-AP");
    EXPECT_STREQ(early_modem_lock, "/tmp/modem.lock");
}

TEST(Defaults, SharedPathsAndPorts)
{
    using namespace tarvex::Defaults;
    const std::pair<const std::string&, const char*> paths[] = {
        {rtsp_sdp_file, "/opt/tarvex/rtsp.sdp"},
        {ffmpeg_direct_restreamer_script, "/usr/bin/ffmpeg-direct-restreamer.sh"},
        {libcamera_ffmpeg_direct_restreamer_script, "/usr/bin/libcamera-ffmpeg-direct-restreamer.sh"},
        {ffmpeg_rtsp_restreamer_script, "/usr/bin/ffmpeg-rtsp-restreamer.sh"},
        {ffmpeg_camerashot_script, "/usr/bin/ffmpeg-camerashot.sh"},
        {mstool_bin_path, "/usr/bin/ms-tools-cli"},
        {grpcurl_bin_path, "/usr/bin/grpcurl"},
        {mstool_eeprom_path, "/opt/tarvex/eeprom"},
        {log_path, "/opt/tarvex"},
        {camerashot_file, "/tmp/camshot.jpg"},
        {abr_file_lock, "/tmp/abr.lock"},
        {extern_file_lock, "/tmp/extern.lock"},
        {hostapd_conf_file, "/etc/hostapd/hostapd.conf"},
        {dnsmasq_conf_file, "/etc/dnsmasq.conf"},
        {rkipc_conf_file, "/userdata/rkipc.ini"},
    };
    for (const auto& [value, expected] : paths)
        EXPECT_EQ(value, expected);
    EXPECT_EQ(bonk.size(), 32u);
    EXPECT_EQ(ws_local_port, 8090);
    EXPECT_EQ(rc_override_proxy_port, 9000);
    EXPECT_EQ(mavlink_proxy_port, 9010);
    EXPECT_EQ(mavlink_local_port, 9020);
    EXPECT_EQ(mavlink_remote_port, 10000);
}
