#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-19 and runs each for SECONDS (default 600).
#   scripts/fuzz.sh [SECONDS] [TARGET...]
# Each target starts from its seed corpus in fuzz/<module>/corpus/<target>/ and writes new
# inputs to build/fuzz/corpus/<target>/ (not committed).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
shift || true

need=()
for p in clang-19 libclang-rt-19-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q && apt-get install -y -q --no-install-recommends "${need[@]}"
fi
scripts/install-deps.sh

cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
  -DREMOTE_FUZZ=ON -DREMOTE_GUI=OFF -DREMOTE_TESTS=OFF -DREMOTE_BENCH=OFF
cmake --build build/fuzz

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets < <(find build/fuzz/fuzz -maxdepth 2 -type f -executable -name 'fuzz_*' -printf '%f\n' | sort)
fi
for t in "${targets[@]}"; do
  bin=$(find build/fuzz/fuzz -type f -executable -name "$t" | head -n 1)
  seeds=$(find fuzz -type d -path "*/corpus/$t" | head -n 1)
  mkdir -p "build/fuzz/corpus/$t"
  echo "== $t for ${seconds}s"
  "$bin" -max_total_time="$seconds" -print_final_stats=1 "build/fuzz/corpus/$t" ${seeds:+"$seeds"}
done
