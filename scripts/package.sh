#!/usr/bin/env bash
# Builds the Debian package trelvo_<version>_amd64.deb into the project's folder, from the build in
# build/. Install it with: sudo apt install ./trelvo_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

cmake -G Ninja -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
rm -f build/trelvo_*.deb trelvo_*.deb
(cd build && cpack -G DEB >/dev/null)
mv build/trelvo_*.deb .
echo "package: $(ls trelvo_*.deb)"
