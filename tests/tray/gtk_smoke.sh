#!/usr/bin/env bash
# Smoke test of the real GTK tray: under Xvfb with trayer as the tray host, a click on
# the icon must open the menu, whose status line the tray reports; then, with no tray
# host at all, the tray must still start, say so once, and offer its menu in a window.
# Screenshots of both go to the artifacts folder. Exit status 77 means skipped.
#
# usage: gtk_smoke.sh <murkle-tray> <artifacts dir>
set -uo pipefail

tray=$1
artifacts=$2
mkdir -p "$artifacts"

for tool in Xvfb trayer xdotool import; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed (scripts/install-deps.sh installs it)"
    exit 77
  fi
done

scratch=$(mktemp -d /tmp/murkle-tray-smoke-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$scratch"
}
trap cleanup EXIT

# A scratch home: the tray and the daemon it starts never see the real user's files.
export HOME=$scratch/home
export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share
export XDG_STATE_HOME=$HOME/.local/state XDG_CACHE_HOME=$HOME/.cache
mkdir -p "$HOME"
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
# The daemon under test sits beside the tray or is found on PATH; in a fresh home it
# reports that sign-in is required.
expected="murkle-syncd not found"
if [ -n "${MURKLE_SYNCD:-}" ] && [ -x "$MURKLE_SYNCD" ]; then
  export PATH="$(dirname "$MURKLE_SYNCD"):$PATH"
  expected="Sign in required"
elif [ -x "$(dirname "$tray")/murkle-syncd" ]; then
  expected="Sign in required"
fi

# Xvfb picks a free display itself and reports its number.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$scratch/display" 2>"$scratch/xvfb.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$scratch/display" ] && break; sleep 0.1; done
if [ ! -s "$scratch/display" ]; then
  echo "SKIP: no X server could start:"
  cat "$scratch/xvfb.log"
  exit 77
fi
export DISPLAY=":$(head -n1 "$scratch/display")"

fail() {
  echo "FAIL: $*"
  import -window root "$artifacts/failure.png" 2>/dev/null
  echo "--- tray log"
  cat "$scratch"/tray*.log 2>/dev/null
  exit 1
}

# wait_for <seconds> <command...>: until the command succeeds.
wait_for() {
  local tries=$(($1 * 10))
  shift
  for _ in $(seq "$tries"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

# Visible windows of the tray; the icon sits in trayer's panel, the menu is a popup.
tray_windows() { xdotool search --onlyvisible --class murkle-tray 2>/dev/null; }
window_height() { xdotool getwindowgeometry --shell "$1" | sed -n 's/^HEIGHT=//p'; }
menu_open() {
  for w in $(tray_windows); do [ "$(window_height "$w")" -gt 100 ] && return 0; done
  return 1
}
status_logged() { grep -q '^murkle-tray: status: .' "$1"; }

# 1. With a tray host.
trayer --edge top --align right --widthtype request --height 32 --SetDockType true \
  --transparent false --tint 0x333333 >"$scratch/trayer.log" 2>&1 &
pids+=($!)
wait_for 10 xdotool search --class trayer || fail "trayer did not start"
"$tray" >"$scratch/tray.log" 2>&1 &
pids+=($!)
wait_for 15 tray_windows || fail "no tray icon appeared"
wait_for 15 status_logged "$scratch/tray.log" || fail "the tray reported no status line"
icon=$(tray_windows | head -n1)
xdotool mousemove --window "$icon" 8 8 click 1
wait_for 10 menu_open || fail "clicking the icon opened no menu"
sleep 0.5
import -window root "$artifacts/tray-menu.png" || fail "screenshot failed"
status=$(sed -n 's/^murkle-tray: status: //p' "$scratch/tray.log" | tail -n1)
[ "$status" = "$expected" ] || fail "status line \"$status\", expected \"$expected\""
if grep -q "cannot be shown" "$scratch/tray.log"; then fail "the tray missed the running tray host"; fi
echo "menu opened; status line: $status"
kill "${pids[-1]}" "${pids[-2]}"
wait "${pids[-1]}" "${pids[-2]}" 2>/dev/null

# 2. No tray host: the tray says so once and shows its menu in a window.
"$tray" >"$scratch/tray-nohost.log" 2>&1 &
pids+=($!)
wait_for 15 xdotool search --onlyvisible --name '^Murkle' || fail "no window without a tray host"
[ "$(grep -c 'cannot be shown' "$scratch/tray-nohost.log")" -eq 1 ] || fail "expected one line saying the icon cannot be shown"
wait_for 15 status_logged "$scratch/tray-nohost.log" || fail "no status line without a tray host"
sleep 0.5
import -window root "$artifacts/tray-no-host.png" || fail "screenshot failed"
echo "no tray host: menu window shown"
echo "screenshots in $artifacts"
