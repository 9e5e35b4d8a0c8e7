// The sandbox keeps every fixed path the system writes private, without the
// test asking for it: this source has no "sandbox:" line on purpose.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tarvex/defaults.h"

namespace fs = std::filesystem;

namespace {

// One line of /proc/self/mountinfo, cut down to the two fields the check needs: where the mount
// sits and the source field that follows the filesystem type.
struct Mount {
    std::string point;
    std::string source;
};

// Reads mountinfo in file order, so later entries are later mounts, which mountOf relies on. The
// first five fields run up to the mount point, and the source is the second field after the lone
// "-".
std::vector<Mount> mounts()
{
    std::vector<Mount> all;
    std::ifstream info("/proc/self/mountinfo");
    std::string line;
    while (std::getline(info, line)) {
        std::istringstream fields(line);
        std::string id, parent, dev, root, point, field;
        fields >> id >> parent >> dev >> root >> point;
        // Each line may hold any number of optional tagged fields before the "-" separator, so
        // skipping up to that marker is the only fixed way to reach the type and the source.
        while (fields >> field && field != "-") {
        }
        std::string type, source;
        fields >> type >> source;
        all.push_back({point, source});
    }
    return all;
}

// The mount a path lies on: the last one mounted at its longest covering
// mount point.
Mount mountOf(const std::string& path, const std::vector<Mount>& all)
{
    Mount best{"", ""};
    for (const auto& m : all) {
        // The added "/" stops a mount at "/mnt/fr" from covering "/mnt/from", because "/mnt/fr/"
        // is not a prefix of it. "/" is matched apart, since "/" plus "/" would be "//".
        bool covers = m.point == "/" || path == m.point || path.rfind(m.point + "/", 0) == 0;
        // ">=" rather than ">" lets a later mount at the same point replace an earlier one, so the
        // mount stacked on top is the one reported.
        if (covers && m.point.size() >= best.point.size())
            best = m;
    }
    return best;
}

std::string readAll(const std::string& path)
{
    // If the file cannot be opened, nothing is copied and the result is empty text. The find
    // checks below then fail instead of throwing.
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST(SandboxIsolation, EveryFixedPathOfTheSystemIsOnAPrivateMount)
{
    const std::vector<std::string> written = {
        tarvex::Defaults::ffmpeg_rtsp_restreamer_script,
        tarvex::Defaults::libcamera_ffmpeg_direct_restreamer_script,
        tarvex::Defaults::ffmpeg_direct_restreamer_script,
        tarvex::Defaults::ffmpeg_camerashot_script,
        tarvex::Defaults::rtsp_sdp_file,
        tarvex::Defaults::bonk_file,
        tarvex::Defaults::mstool_eeprom_path,
        tarvex::Defaults::camerashot_file,
        tarvex::Defaults::modem_file_lock,
        tarvex::Defaults::abr_file_lock,
        tarvex::Defaults::extern_file_lock,
        tarvex::Defaults::hostapd_conf_file,
        tarvex::Defaults::dnsmasq_conf_file,
        tarvex::Defaults::rkipc_conf_file,
        "/etc/init.d/S82ffmpeg-rtsp-restreamer",
        "/etc/localtime",
        "/etc/resolv.conf",
        "/etc/network/interfaces",
        "/etc/udhcpc/default.script",
        "/firmware/update.tar.gz",
        "/mnt/from",
        "/dev/shm/tarvex",
        "/run/tarvex.pid",
        "/var/log/messages",
        "/var/lib/misc/dnsmasq.leases",
    };
    // The mount table is read once, after the list is built, and every path is checked against
    // that one snapshot.
    const auto all = mounts();
    for (const auto& path : written) {
        const Mount m = mountOf(path, all);
        // Any other source means the path falls through to a host filesystem, and the message
        // names the mount that was found.
        EXPECT_TRUE(m.source == "sandbox-tmpfs" || m.source == "sandbox-overlay" || m.source == "sandbox-root")
            << path << " lies on " << m.point << " (" << m.source << "), shared with the host";
    }
}

TEST(SandboxIsolation, HostProgramsAndConfigurationStayReadableAndWritesStayInside)
{
    EXPECT_EQ(access("/usr/bin/env", X_OK), 0) << "the host's programs must stay runnable";
    EXPECT_NE(readAll("/etc/passwd").find("root:"), std::string::npos);
    // A container mounts its own "/etc/hosts"; under the overlay it must still
    // name localhost.
    EXPECT_NE(readAll("/etc/hosts").find("localhost"), std::string::npos);

    // Writing a file and then reading it or checking that it exists shows the private mounts
    // accept writes. Each file is removed again so the paths hold nothing afterwards.
    const std::string script = tarvex::Defaults::ffmpeg_rtsp_restreamer_script;
    {
        std::ofstream out(script);
        out << "#!/bin/sh\n";
    }
    EXPECT_TRUE(fs::exists(script));
    fs::remove(script);
    std::ofstream("/etc/localtime.sandbox") << "x";
    EXPECT_EQ(readAll("/etc/localtime.sandbox"), "x");
    fs::remove("/etc/localtime.sandbox");
}
