#!/usr/bin/env bash
# Lists the files and folders under the system's fixed paths on this
# machine, one a line ("PATH SIZE MTIME" for a file or link, "PATH/" for a
# folder), sorted: scripts/test.sh lists them before and after the tests and
# fails naming what a test wrote on the host.
#
# Exactly the paths the programs, their scripts and the test peers write on a
# board (tarvex::Defaults and the other paths in the code, the init and
# restreamer scripts, the simulation's board), never a whole host folder: the
# machine itself may install packages or update its resolver meanwhile, and
# other build trees under /tmp are none of this run's business. The
# product's own folders are watched whole. Of the simulation's root folders
# only the tests' own (TARVEX_RUN_ROOT, which their runs of scripts/run.sh
# are given) are watched: a person's run beside the tests
# (/tmp/tarvex-simulation.*) is not theirs.
set -uo pipefail

host_paths() {
    local services=(S49ntp S50nginx S78starlink-stub S79crsf-stub S80dnsmasq S80tarvex-connect S81tarvex-updater
        S82ffmpeg-rtsp-restreamer _S83streamer _S84tarvex _S85rk-usb-capture _S86rk-ipc-camera S90verifier S91hostapd)
    local tools=(tarvex tarvex-connect tarvex-updater ravelcast pellary ffmpeg-rtsp-restreamer.sh
        ffmpeg-direct-restreamer.sh libcamera-ffmpeg-direct-restreamer.sh ffmpeg-camerashot.sh ms-tools-cli grpcurl
        mtd ubiattach ubidetach update_metric.sh rpicam-vid)
    local name
    printf '%s\n' /opt/tarvex /userdata /firmware /mnt/from /mnt/to
    printf '/usr/bin/%s\n' "${tools[@]}"
    printf '/etc/%s\n' hostapd/hostapd.conf dnsmasq.conf localtime network/interfaces resolv.conf.upstream \
        udhcpc/default.script init.d/common-functions.sh init.d/monitor-daemon.sh default/tarvex-board
    for name in "${services[@]}"; do
        printf '%s\n' "/etc/init.d/$name" "/etc/default/$name" "/run/$name.pid" "/run/$name.exit" "/var/log/$name.out"
    done
    printf '/tmp/%s\n' modem.lock modem-power.lock abr.lock extern.lock camshot.jpg flash ubi gpio-double realsys \
        rpicam-vid.args udhcpd.leases ffmpeg-rtsp-restreamer.out fake-init-scripts.log pwned secret harmless
    printf '%s\n' /run/init-calls.log /run/ffmpeg-rtsp-restreamer.pid /var/log/pellary.out /dev/shm/modem \
        /dev/shm/external_module /var/lib/misc/udhcpd.leases /var/lib/misc/dnsmasq.leases
    # Folders and files the scripts name with mktemp.
    compgen -G '/tmp/tarvex-test-simulation.*' || true
    compgen -G '/tmp/udhcpd.*.conf' || true
}

mapfile -t paths < <(host_paths)
{
    find "${paths[@]}" -xdev \( -type f -o -type l \) -printf '%p %s %T@\n' 2>/dev/null
    find "${paths[@]}" -xdev -type d -printf '%p/\n' 2>/dev/null
} | sort || true
