#!/usr/bin/env bash
# Installs what is missing, builds the Release program and starts it. Arguments pass through.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh >&2
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release --target remote >&2
exec build/release/src/remote "$@"
