#!/usr/bin/env bash
# What a sync folder full of files that are not replica logs costs while nothing happens: the
# program's CPU time (user + system, from /proc/PID/stat) per second of wall time, with an
# empty sync folder and then with JUNK other files in it (a sync tool's temporary and
# conflict files, a shared folder used for other things), and then with JUNK files named like
# replica logs that hold no log. Offscreen window, no display needed.
#
#   bench/idle/sync_folder_idle.sh [REMOTE_BINARY] [SECONDS] [JUNK]
#
# REMOTE_BINARY defaults to build/release/src/remote, SECONDS to 10, JUNK to 28000. Prints one
# line per case: milliseconds of CPU per second.
set -euo pipefail

binary=$(realpath "${1:-build/release/src/remote}")
seconds=${2:-10}
junk=${3:-28000}
hz=$(getconf CLK_TCK)
work=$(mktemp -d)
pid=
cleanup() {
    if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
measure() {
    local before after
    before=$(cpu_ticks "$1")
    sleep "$seconds"
    after=$(cpu_ticks "$1")
    echo "scale=2; ($after - $before) * 1000 / $hz / $seconds" | bc
}

# Runs the program on sync folder $1 and prints its idle cost.
idle_cost() {
    local sync=$1 run=$work/run.$RANDOM
    mkdir -m 0700 "$run"
    XDG_RUNTIME_DIR=$run VELTO_REMOTE_DOCUMENT=$work/document.db VELTO_REMOTE_SYNC_DIR=$sync \
        QT_QPA_PLATFORM=offscreen "$binary" --size 1280x800 >"$work/remote.log" 2>&1 &
    pid=$!
    for _ in $(seq 100); do XDG_RUNTIME_DIR=$run "$binary" ctl tree >/dev/null 2>&1 && break; sleep 0.1; done
    sleep 2  # start-up work done
    measure "$pid"
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    pid=
}

mkdir -m 0700 "$work/empty" "$work/junk" "$work/lookalike"
(cd "$work/junk" && seq -f "junk-%06g.tmp" 1 "$junk" | xargs touch)
(cd "$work/lookalike" && seq -f "%032g.changes" 1 "$junk" | xargs -n 1000 sh -c 'for f; do echo junk >"$f"; done' sh)
echo "empty sync folder:             $(idle_cost "$work/empty") ms CPU per second"
echo "$junk junk files:              $(idle_cost "$work/junk") ms CPU per second"
echo "$junk junk files named as logs: $(idle_cost "$work/lookalike") ms CPU per second"
