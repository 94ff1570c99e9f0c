#!/usr/bin/env bash
# Builds the Debian package of the Release program: build/package/remote_<version>_<arch>.deb.
# Its dependencies are computed from the binaries. Install it with
#   apt-get install ./build/package/remote_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

# A build directory of its own without tests and benchmarks: packaging builds everything the
# directory defines, and the package needs only the programs and their data.
cmake -S . -B build/package -G Ninja -DCMAKE_BUILD_TYPE=Release -DREMOTE_TESTS=OFF -DREMOTE_BENCH=OFF
cmake --build build/package
(cd build/package && cpack -G DEB)
ls build/package/remote_*.deb
