#!/usr/bin/env bash
# Builds the system and installs it under /usr/local: the library
# libtarvex-common with its headers, and the programs. Run as root.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEX_BUILD_TESTS=OFF -DTARVEX_BUILD_BENCH=OFF
cmake --build build-run -j "$(nproc)"
cmake --install build-run
ldconfig
echo "installed: $(ls /usr/local/lib/libtarvex-common.so* | tr '\n' ' ')"
echo "programs: $(cd /usr/local/bin && ls tarvex tarvex-connect ravelcast tarvex-updater pellary 2>/dev/null | tr '\n' ' ')"
