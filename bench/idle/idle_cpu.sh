#!/usr/bin/env bash
# What an idle live session costs: the program's CPU time (user + system, from
# /proc/PID/stat) per second of wall time while it shows a still VNC desktop (Xvnc on
# 127.0.0.1) and then an idle SSH prompt (a private sshd on 127.0.0.1), on a virtual display.
# Nothing is typed or moved during a measurement.
#
#   bench/idle/idle_cpu.sh [REMOTE_BINARY] [SECONDS]
#
# REMOTE_BINARY defaults to build/release/src/remote, SECONDS to 10. Prints one line per
# session: milliseconds of CPU per second. When a VNC viewer (xtigervncviewer) is installed,
# its idle cost on the same desktop is printed beside ours.
set -euo pipefail

binary=$(realpath "${1:-build/release/src/remote}")
seconds=${2:-10}
hz=$(getconf CLK_TCK)
work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# CPU milliseconds per wall second of process $1 over $seconds.
measure() {
    local before after
    before=$(cpu_ticks "$1")
    sleep "$seconds"
    after=$(cpu_ticks "$1")
    echo "scale=2; ($after - $before) * 1000 / $hz / $seconds" | bc
}
# Starts an X server ($1: Xvfb or Xvnc, more arguments follow) and prints its display.
start_x() {
    local server=$1 fifo="$work/displayfd.$RANDOM"
    shift
    mkfifo "$fifo"
    "$server" -displayfd 3 -nolisten tcp -noreset "$@" 3>"$fifo" >"$work/$server.log" 2>&1 &
    pids+=($!)
    local number
    read -r number <"$fifo"
    echo ":$number"
}

# ---- the servers ----
vnc_port=$(free_port)
vnc_display=$(start_x Xvnc -rfbport "$vnc_port" -interface 127.0.0.1 -geometry 1024x768 -depth 24 \
    -SecurityTypes None -AlwaysShared)
DISPLAY=$vnc_display xsetroot -solid '#1E90FF'

ssh_port=$(free_port)
mkdir -m 0700 "$work/ssh"
ssh-keygen -q -t ed25519 -N '' -f "$work/ssh/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$work/ssh/client_key"
cp "$work/ssh/client_key.pub" "$work/ssh/authorized_keys"
mkdir -p /run/sshd 2>/dev/null || true
user=$(id -un)
cat >"$work/ssh/sshd_config" <<EOF
Port $ssh_port
ListenAddress 127.0.0.1
HostKey $work/ssh/host_key
PidFile none
UsePAM no
StrictModes no
AuthorizedKeysFile $work/ssh/authorized_keys
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
PermitRootLogin prohibit-password
AllowUsers $user
EOF
/usr/sbin/sshd -D -f "$work/ssh/sshd_config" -E "$work/ssh/sshd.log" &
pids+=($!)

# The host key is pinned beforehand, as "Trust key" would.
mkdir -m 0700 "$work/state"
fingerprint=$(ssh-keygen -l -E sha256 -f "$work/ssh/host_key.pub" | awk '{ print $2 }')
jq -n --arg port "$ssh_port" --arg fp "$fingerprint" \
    '{entries: [{host: "127.0.0.1", port: ($port | tonumber), identity: {algorithm: "ssh-ed25519", fingerprint: $fp}}]}' \
    >"$work/state/known-hosts.json"
chmod 0600 "$work/state/known-hosts.json"

# ---- the program ----
mkdir -m 0700 "$work/runtime"
export XDG_RUNTIME_DIR=$work/runtime
export VELTO_REMOTE_DOCUMENT=$work/document.db
export REMOTE_SSH_KNOWN_HOSTS=$work/state/known-hosts.json
export REMOTE_SSH_KEY=$work/ssh/client_key
export REMOTE_LIVE_SESSIONS=1
unset REMOTE_VNC_PASSWORD REMOTE_SSH_PASSWORD VELTO_REMOTE_SAMPLE
view_display=$(start_x Xvfb -screen 0 1280x800x24)
DISPLAY=$view_display "$binary" --size 1280x800 >"$work/remote.log" 2>&1 &
remote_pid=$!
pids+=($remote_pid)

ctl() { "$binary" ctl "$@"; }
for _ in $(seq 100); do ctl tree >/dev/null 2>&1 && break; sleep 0.1; done

# Saves a profile through the form as another program of the user would, and returns its id.
add_profile() {  # name kind host port [user]
    ctl semantic remote.connection.new >/dev/null
    ctl semantic "remote.kind:$2" >/dev/null
    ctl semantic remote.field:name "$1" >/dev/null
    ctl semantic remote.field:host "$3" >/dev/null
    ctl semantic remote.field:port "$4" >/dev/null
    if [ -n "${5:-}" ]; then
        ctl semantic remote.field:user "$5" >/dev/null
        ctl semantic remote.auth:public-key >/dev/null
    fi
    ctl semantic remote.form.save >/dev/null
    ctl resources | jq -r --arg name "$1" '.. | objects | select(.kind? == "remote.connection" and .label? == $name) | .id' |
        head -n 1
}
# Connects the profile and waits until the session is connected and has settled.
connect() {
    ctl invoke "$1" connect >/dev/null
    for _ in $(seq 200); do
        [ "$(ctl status | jq -r '.session.state')" = connected ] && break
        sleep 0.1
    done
    if [ "$(ctl status | jq -r '.session.state')" != connected ]; then
        echo "not connected: $(ctl status)" >&2
        exit 1
    fi
    sleep 2
}

vnc_id=$(add_profile "Still desktop" VNC 127.0.0.1 "$vnc_port")
connect "$vnc_id"
echo "idle VNC session: $(measure "$remote_pid") ms CPU per second"
ctl semantic remote.session.disconnect >/dev/null

ssh_id=$(add_profile "Idle prompt" SSH 127.0.0.1 "$ssh_port" "$user")
connect "$ssh_id"
echo "idle SSH prompt:  $(measure "$remote_pid") ms CPU per second"

if command -v xtigervncviewer >/dev/null; then
    DISPLAY=$view_display xtigervncviewer "127.0.0.1::$vnc_port" >/dev/null 2>&1 &
    viewer=$!
    pids+=($viewer)
    sleep 3
    echo "idle VNC viewer (peer): $(measure "$viewer") ms CPU per second"
else
    echo "idle VNC viewer (peer): skipped, xtigervncviewer is not installed"
fi
