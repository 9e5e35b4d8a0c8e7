#!/usr/bin/env bash
# Builds the system and installs it: the library libtarvex-common and its
# headers under /usr/local. Run as root.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEX_BUILD_TESTS=OFF -DTARVEX_BUILD_BENCH=OFF
cmake --build build-run -j "$(nproc)"
cmake --install build-run
ldconfig
echo "installed: $(ls /usr/local/lib/libtarvex-common.so* | tr '\n' ' ')"
