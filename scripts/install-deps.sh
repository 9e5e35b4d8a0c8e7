#!/usr/bin/env bash
# Installs every Debian 12 package the project needs to build and test.
# Idempotent: packages already present are left alone.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config git
    clang libclang-rt-14-dev lld
    nlohmann-json3-dev libcli11-dev libspdlog-dev libfmt-dev libinih-dev
    libssl-dev openssl
    libglib2.0-dev libqmi-glib-dev libmbim-glib-dev libqrtr-glib-dev
    libgpiod-dev libi2c-dev libcurl4-openssl-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    # camera peers of the media tests: ffmpeg, and GStreamer's RTSP server as an IP camera
    ffmpeg gir1.2-gst-rtsp-server-1.0 python3-gst-1.0
    gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly
    # the clock burnt into the IP camera peer's picture (Pango text overlays)
    gstreamer1.0-x
    # test tooling: namespaces, network, independent peers
    util-linux iproute2 procps python3 python3-cryptography
    # status panel: PNG screenshots of the simulated screen; fonts and converter
    # for libs/ssd1306/tools/make_fonts.py
    libpng-dev xfonts-base pcf2bdf
    # independent SMS PDU encoder for the SMS monitor's tests
    python3-gammu
    # WebRTC and WebSocket layer, and its independent test peers
    libnice-dev libsrtp2-dev libusrsctp-dev libboost-dev
    python3-websockets python3-aiortc ffmpeg coturn chromium nodejs
    # certutil: the chromium viewer trusts the test CA in an NSS database
    libnss3-tools
    # tools the log archiver runs (tar and gzip are essential packages)
    zip unzip
    # the updater's tests: ext4 loop partitions, the curl tool beside our downloads
    e2fsprogs curl
    # a second tar that reads archives its own way, for the package check's tests
    busybox
    # simulated flight controller of the flight-link client's tests (pseudo-terminals)
    socat
    # uplink manager's tests: the DHCP client and server, the raw-IP switch in FUSE
    udhcpc busybox python3-fusepy
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Debian's nodejs comes without npm; other builds of nodejs bring their own.
command -v npm >/dev/null || missing+=(npm)

if ((${#missing[@]})); then
    if [[ $EUID -ne 0 ]]; then
        echo "install-deps: run as root to install: ${missing[*]}" >&2
        exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
