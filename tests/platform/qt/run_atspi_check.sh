#!/usr/bin/env bash
# Starts PROGRAM [ARGS] on a virtual display with its own session bus and the accessibility
# registry, then runs the AT-SPI check against it:
#   run_atspi_check.sh CHECK_ARGS -- PROGRAM [ARGS]
# CHECK_ARGS go to atspi_check.py. Needs xvfb-run, dbus-run-session, at-spi2-core and
# python3-pyatspi (scripts/install-deps.sh installs them).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
check=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do check+=("$1"); shift; done
shift
if [ -z "${INSIDE_SESSION:-}" ]; then
  export INSIDE_SESSION=1
  # From :150 on, clear of the displays other tests start (:90 to :129, and the low numbers
  # Xvfb and Xvnc pick for themselves with -displayfd).
  exec xvfb-run -a -n 150 -s "-screen 0 1280x800x24" dbus-run-session -- "$0" "${check[@]}" -- "$@"
fi
work=$(mktemp -d)
cleanup() {
  [ -n "${app_pid:-}" ] && kill "$app_pid" 2>/dev/null || true
  [ -n "${registry_pid:-}" ] && kill "$registry_pid" 2>/dev/null || true
  [ -n "${bus_pid:-}" ] && kill "$bus_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
/usr/libexec/at-spi-bus-launcher --launch-immediately &
bus_pid=$!
# The registry is started on the accessibility bus once the launcher has it up.
for _ in $(seq 50); do
  if dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress >/dev/null 2>&1; then break; fi
  sleep 0.1
done
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_ACCESSIBILITY=1 NO_AT_BRIDGE=0
export VELTO_REMOTE_DOCUMENT="$work/library.db" XDG_RUNTIME_DIR="$work/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"
unset QT_QPA_PLATFORM
"$@" &
app_pid=$!
/usr/bin/python3 "$here/atspi_check.py" "${check[@]}"
