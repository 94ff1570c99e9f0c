#!/usr/bin/env bash
# Builds the Release benchmarks and runs them all, then times the program from start to a
# written screenshot. Run by hand on a quiet machine; never part of the test suite.
#   scripts/bench.sh [FILTER]    FILTER: a regular expression for benchmark executables
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DREMOTE_TESTS=OFF -DREMOTE_BENCH=ON >/dev/null
cmake --build build/bench
filter=${1:-.}
for exe in $(find build/bench/bench -type f -executable ! -name '*.so' ! -path '*/CMakeFiles/*' | sort); do
  [[ $(basename "$exe") =~ $filter ]] || continue
  echo "== $(basename "$exe")"
  "$exe"
done

if [[ screenshot =~ $filter ]] || [ "$filter" = . ]; then
  echo "== process start to written PNG (--screenshot, offscreen), 10 runs"
  tmp=$(mktemp -d)
  times=()
  for i in $(seq 10); do
    start=$(date +%s%N)
    QT_QPA_PLATFORM=offscreen VELTO_REMOTE_DOCUMENT="$tmp/library.db" build/bench/src/remote --screenshot "$tmp/s.png" 2>/dev/null
    end=$(date +%s%N)
    times+=($(( (end - start) / 1000000 )))
  done
  sorted=$(printf '%s\n' "${times[@]}" | sort -n)
  echo "min $(echo "$sorted" | head -n1) ms, median $(echo "$sorted" | sed -n 5p) ms, max $(echo "$sorted" | tail -n1) ms"
  rm -rf "$tmp"
fi
