#!/usr/bin/env bash
# Runs a GUI or end-to-end test program under a private X server (Xvfb) and a private D-Bus session,
# with HOME, the XDG folders, APPDATA, LOCALAPPDATA and XDG_RUNTIME_DIR in a temporary folder and
# without the accessibility bridge; removes everything afterwards. Exits 77 (skipped) when a tool
# the run needs is missing.
#   run_gui.sh PROGRAM [ARGS...]
set -uo pipefail

for tool in Xvfb dbus-run-session /usr/bin/WebKitWebDriver /usr/bin/python3; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIPPED: $tool is not installed"
    exit 77
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/talvick-e2e-XXXXXX")
xvfb_pid=""
cleanup() {
  if [[ -n "$xvfb_pid" ]]; then
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display number itself and writes it to the pipe.
fifo="$work/display"
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$fifo" 2>"$work/xvfb.log" &
xvfb_pid=$!
display=""
if ! read -r -t 30 display <"$fifo"; then
  echo "Xvfb did not start:"
  cat "$work/xvfb.log"
  exit 1
fi

mkdir -p "$work/home" "$work/data" "$work/config" "$work/cache" "$work/state" "$work/runtime" \
  "$work/appdata" "$work/localappdata" "$work/tmp"
chmod 700 "$work/runtime"
export DISPLAY=":$display"
export HOME="$work/home"
export XDG_DATA_HOME="$work/data"
export XDG_CONFIG_HOME="$work/config"
export XDG_CACHE_HOME="$work/cache"
export XDG_STATE_HOME="$work/state"
export XDG_RUNTIME_DIR="$work/runtime"
export APPDATA="$work/appdata"
export LOCALAPPDATA="$work/localappdata"
export TMPDIR="$work/tmp"
export NO_AT_BRIDGE=1
export GDK_BACKEND=x11
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

dbus-run-session -- "$@"
