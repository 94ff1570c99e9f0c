#!/usr/bin/env bash
# Builds the Debian package from a build directory with CPack, unpacks it into a throwaway root
# with dpkg -x, and checks that every file is where the desktop, the icon theme and man look for
# it, that both metadata validators accept it, and that the menu entry's command runs.
#
# usage: package_test.sh BUILD_DIR VERSION
set -euo pipefail

# Inside the virtual display: start the program, wait for its window, note the window's
# properties and what the program printed, stop it.
if [ "${1:-}" = --window ]; then
  program=$2
  work=$3
  "$program" 2>"$work/window.err" &
  pid=$!
  window=$(timeout 30 xdotool search --sync --onlyvisible --pid "$pid" 2>/dev/null | head -n 1 || true)
  [ -z "$window" ] || xprop -id "$window" WM_CLASS _NET_WM_NAME >"$work/window.props"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  exit 0
fi

build=$1
version=$2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# The value of KEY in the [Desktop Entry] group of FILE.
desktop_value() {
  sed -n '/^\[Desktop Entry\]/,/^\[/{s/^'"$1"'=//p}' "$2" | head -n 1
}
# Width and height of a PNG file, from its header.
png_size() {
  od -An -v -tu1 -j16 -N8 "$1" | awk '{ print $1*16777216+$2*65536+$3*256+$4 "x" $5*16777216+$6*65536+$7*256+$8 }'
}

# --- the package -----------------------------------------------------------------------------
if ! cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  echo "FAIL: cpack" >&2
  exit 1
fi
shopt -s nullglob
debs=("$work"/out/remote_*.deb)
shopt -u nullglob
if [ ${#debs[@]} -ne 1 ]; then
  echo "FAIL: expected one remote_*.deb, found: ${debs[*]:-none}" >&2
  exit 1
fi
deb=${debs[0]}

[ "$(dpkg-deb -f "$deb" Package)" = remote ] || fail "package name is not remote"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version $(dpkg-deb -f "$deb" Version), project $version"
depends=$(dpkg-deb -f "$deb" Depends)
# Computed from the binaries: the program links Qt and the C library; the codecs it opens at
# run time are named by hand.
for lib in libc6 libqt6gui6 libqt6core6 fonts-dejavu-core libavcodec[0-9]+ libswscale[0-9]+; do
  grep -Eq "(^|, )$lib( |,|$)" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
# Every dependency names a package that exists (it was built here, so each is installed).
IFS=',' read -ra deps <<<"$depends"
for dep in "${deps[@]}"; do
  name=$(awk '{ print $1 }' <<<"$dep")
  dpkg-query -W "$name" >/dev/null 2>&1 || fail "dependency $name is not a known package"
done

# Nothing but the programs and their desktop data.
while read -r path; do
  case "$path" in
    ./usr/bin/* | ./usr/share/applications/*.desktop | ./usr/share/metainfo/*.metainfo.xml | \
      ./usr/share/icons/hicolor/*/apps/* | ./usr/share/man/man1/*.1.gz) ;;
    *) fail "unexpected file in the package: $path" ;;
  esac
done < <(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }')

root=$work/root
dpkg -x "$deb" "$root"
bin=$root/usr/bin
[ -x "$bin/remote" ] || fail "usr/bin/remote missing or not executable"

# --- desktop entry ---------------------------------------------------------------------------
shopt -s nullglob
entries=("$root"/usr/share/applications/*.desktop)
shopt -u nullglob
if [ ${#entries[@]} -ne 1 ]; then
  fail "expected one desktop entry in usr/share/applications, found ${#entries[@]}"
  echo "$failures check(s) failed" >&2
  exit 1
fi
entry=${entries[0]}
app_id=$(basename "$entry" .desktop)
desktop-file-validate "$entry" || fail "desktop-file-validate rejects $app_id.desktop"

# The menu's command, with field codes dropped, finds the program in bin and runs.
read -ra exec_line <<<"$(desktop_value Exec "$entry")"
command=()
for word in "${exec_line[@]}"; do [[ $word == %? ]] || command+=("$word"); done
# The menu's launch grants live sessions through env(1); the program alone does not.
assignments=()
if [ "${command[0]:-}" = env ]; then
  command=("${command[@]:1}")
  while [ ${#command[@]} -gt 0 ] && [[ ${command[0]} == *=* ]]; do
    assignments+=("${command[0]}")
    command=("${command[@]:1}")
  done
fi
printf '%s\n' "${assignments[@]}" | grep -qx 'REMOTE_LIVE_SESSIONS=1' ||
  fail "the desktop entry does not grant live sessions (Exec=env REMOTE_LIVE_SESSIONS=1 ...)"
if [ ${#command[@]} -eq 0 ]; then
  fail "desktop entry has no Exec command"
else
  resolved=$(PATH=$bin command -v "${command[0]}" || true)
  [ "$resolved" = "$bin/${command[0]}" ] || fail "Exec command ${command[0]} is not in usr/bin"
  version_out=$(env "${assignments[@]}" PATH="$bin" "${command[@]}" --version 2>&1) || fail "'${command[*]} --version' failed: $version_out"
  [ "$version_out" = "Remote $version" ] || fail "'${command[*]} --version' says '$version_out', expected 'Remote $version'"
fi

# --- icons -----------------------------------------------------------------------------------
icon=$(desktop_value Icon "$entry")
[ "$icon" = "$app_id" ] || fail "Icon=$icon, expected the application id $app_id"
hicolor=$root/usr/share/icons/hicolor
svg=$hicolor/scalable/apps/$icon.svg
if [ ! -f "$svg" ]; then
  fail "no scalable icon $icon.svg"
else
  rsvg-convert --width 48 --height 48 "$svg" >/dev/null || fail "$icon.svg does not render"
fi
# The theme looks up fixed sizes only in the directories its index lists.
theme_dirs=$(grep '^Directories=' /usr/share/icons/hicolor/index.theme | cut -d= -f2 | tr ',' '\n')
for size in 16 22 24 32 48 64 128 256 512; do
  [ -f "$hicolor/${size}x${size}/apps/$icon.png" ] || fail "no ${size}x${size} icon"
done
for png in "$hicolor"/*/apps/*.png; do
  dir=${png#"$hicolor/"}
  dir=${dir%/*}
  grep -qx "$dir" <<<"$theme_dirs" || fail "hicolor has no directory $dir"
  [ "$(basename "$png" .png)" = "$icon" ] || fail "stray icon $dir/$(basename "$png")"
  [ "$(png_size "$png")" = "${dir%/apps}" ] || fail "$dir/$(basename "$png") is $(png_size "$png") pixels"
done

# --- AppStream metadata ----------------------------------------------------------------------
metainfo=$root/usr/share/metainfo/$app_id.metainfo.xml
if [ ! -f "$metainfo" ]; then
  fail "no usr/share/metainfo/$app_id.metainfo.xml"
else
  appstreamcli validate --no-net "$metainfo" >"$work/appstream.log" 2>&1 ||
    { cat "$work/appstream.log" >&2; fail "appstreamcli rejects the metainfo"; }
  grep -q "<id>$app_id</id>" "$metainfo" || fail "metainfo id is not $app_id"
  grep -q "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" "$metainfo" ||
    fail "metainfo does not launch $app_id.desktop"
  newest=$(grep -o '<release version="[^"]*"' "$metainfo" | head -n 1 | cut -d'"' -f2)
  [ "$newest" = "$version" ] || fail "newest metainfo release $newest, project $version"
fi

# --- manual page -----------------------------------------------------------------------------
manroot=$root/usr/share/man
found=$(LC_ALL=C.UTF-8 MANPATH= man -M "$manroot" -w remote 2>&1 || true)
[ "$found" = "$manroot/man1/remote.1.gz" ] || fail "man -w remote finds '$found'"
page=$manroot/man1/remote.1.gz
if [ -f "$page" ]; then
  LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" >"$work/man.txt" 2>"$work/man.err" ||
    fail "man cannot render remote.1"
  [ ! -s "$work/man.err" ] || { cat "$work/man.err" >&2; fail "man warns about remote.1"; }
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT FILES; do
    grep -qx "$section" "$work/man.txt" || fail "remote.1 has no $section section"
  done
  grep -q "remote $version" "$work/man.txt" || fail "remote.1 does not name version $version"
  # Every option the program knows is documented.
  source_text=$(zcat "$page" | sed 's/\\-/-/g')
  for option in $("$bin/remote" --help | grep -oE -- '--[a-z][a-z-]*' | sort -u); do
    grep -qE -- "(^|[^a-z-])$option([^a-z-]|$)" <<<"$source_text" || fail "remote.1 does not document $option"
  done
fi

# --- a screenshot, as a bare session takes it ------------------------------------------------
# No display and no runtime directory: the picture is written and nothing is printed.
env -u XDG_RUNTIME_DIR -u QT_QPA_PLATFORM -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/home" TMPDIR="$work" \
  VELTO_REMOTE_DOCUMENT="$work/home/document.db" \
  "$bin/remote" --screenshot "$work/shot.png" --size 640x400 >"$work/shot.out" 2>&1 ||
  fail "remote --screenshot failed"
[ -f "$work/shot.png" ] && [ "$(png_size "$work/shot.png")" = 640x400 ] || fail "no 640x400 screenshot"
[ ! -s "$work/shot.out" ] || { cat "$work/shot.out" >&2; fail "remote --screenshot printed"; }

# --- the window, as the desktop sees it ------------------------------------------------------
# Started the way a bare session starts it (no runtime directory), it must print nothing, and
# its class and title must match the desktop entry.
# xvfb-run -a can lose a display number to an X server started at the same moment by another
# test; it then fails before running anything, and is tried again.
for attempt in 1 2 3; do
  env -u XDG_RUNTIME_DIR -u QT_QPA_PLATFORM -u WAYLAND_DISPLAY HOME="$work/home" TMPDIR="$work" \
    VELTO_REMOTE_DOCUMENT="$work/home/document.db" \
    xvfb-run -a -s "-screen 0 1280x800x24" bash "$0" --window "$bin/remote" "$work" && break
  echo "xvfb-run failed (attempt $attempt)" >&2
  sleep 1
done
if [ ! -s "$work/window.props" ]; then
  fail "no window appeared under Xvfb"
else
  class=$(sed -n 's/^WM_CLASS(STRING) = "[^"]*", "\(.*\)"$/\1/p' "$work/window.props")
  title=$(sed -n 's/^_NET_WM_NAME(UTF8_STRING) = "\(.*\)"$/\1/p' "$work/window.props")
  [ "$class" = "$(desktop_value StartupWMClass "$entry")" ] ||
    fail "window class '$class', desktop entry StartupWMClass '$(desktop_value StartupWMClass "$entry")'"
  [ "$title" = "$(desktop_value Name "$entry")" ] || fail "window title '$title', desktop entry Name '$(desktop_value Name "$entry")'"
fi
[ ! -s "$work/window.err" ] || { cat "$work/window.err" >&2; fail "the program printed on a normal start"; }

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package $(basename "$deb"): all checks passed"
