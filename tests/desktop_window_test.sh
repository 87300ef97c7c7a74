#!/bin/sh
# The desktop window under a virtual display: the window "Zolvex" is mapped
# once the page is ready, fitted to the 1366x768 screen, and the front end,
# past its start gate, loads the appearance and the canvas list from the
# backend in process (both answered 200); the title bar's close button on
# a page without unsaved work ends the program at once. Run as
#   xvfb-run -a -s "-screen 0 1366x768x24" sh desktop_window_test.sh Zolvex [shot.xwd]
set -eu
Z="$1"
SHOT="${2:-}"
T=$(mktemp -d)
PID=
HOLDER=
cleanup() {
  if [ -n "$PID" ]; then kill -TERM "$PID" 2>/dev/null || true; fi
  if [ -n "$HOLDER" ]; then kill "$HOLDER" 2>/dev/null || true; fi
  rm -rf "$T"
}
trap cleanup EXIT
export HOME="$T/home" XDG_RUNTIME_DIR="$T/run"
unset DIDODO_RIVEDIV_OZOD_AVI XDG_DATA_HOME || true
export ZOLVEX_NO_ERROR_DIALOG=1

"$Z" --data-dir "$T/W" >"$T/out" 2>"$T/err" &
PID=$!
i=0
until grep -q 'window shown' "$T/err" && grep -q '"GET /api/zadavu-projects" 200' "$T/err" &&
  grep -q '"GET /api/public/appearance" 200' "$T/err"; do
  i=$((i + 1))
  if [ $i -gt 600 ] || ! kill -0 "$PID" 2>/dev/null; then cat "$T/err"; exit 1; fi
  sleep 0.1
done
grep -q 'window shown at 1366x768' "$T/err"
# GTK makes helper windows of the same name; one of them is the window.
mapped_window() {
  for id in $(xwininfo -root -tree | awk '/"Zolvex"/ {print $1}'); do
    info=$(xwininfo -id "$id")
    if echo "$info" | grep -q 'Map State: IsViewable' && echo "$info" | grep -q 'Width: 1366' &&
      echo "$info" | grep -q 'Height: 768'; then
      echo "$id"
    fi
  done
}
test -n "$(mapped_window)"
if [ -n "$SHOT" ] && command -v xwd >/dev/null; then xwd -root -silent >"$SHOT" || true; fi

# A later start on the same folder hands over to this window and ends 0.
(cd "$T" && "$Z" --data-dir "$T/W" --later >"$T/out2" 2>"$T/err2")
grep -q "later start handed to this window from $T" "$T/err"
test "$(grep -c 'window shown' "$T/err")" = 1

kill -TERM "$PID"
wait "$PID"
PID=
test ! -e "$T/W/.session-running"

# The close button on the canvas list, which holds no unsaved work: the page
# lets the window go at once and the program stops cleanly.
"$Z" --data-dir "$T/W" >"$T/out4" 2>"$T/err4" &
PID=$!
i=0
until grep -q 'window shown' "$T/err4" && grep -q '"GET /api/zadavu-projects" 200' "$T/err4"; do
  i=$((i + 1))
  if [ $i -gt 600 ] || ! kill -0 "$PID" 2>/dev/null; then cat "$T/err4"; exit 1; fi
  sleep 0.1
done
python3 "$(dirname "$0")/x_close_request.py" "$(mapped_window)"
i=0
while kill -0 "$PID" 2>/dev/null; do
  i=$((i + 1))
  if [ $i -gt 600 ]; then cat "$T/err4"; exit 1; fi
  sleep 0.1
done
rc=0
wait "$PID" || rc=$?
PID=
test "$rc" = 0
test ! -e "$T/W/.session-running"

# Another live program holds the web view profile of a second folder: the
# start waits for it, then ends 1 with the user text and its record, and
# shows neither a box (turned off above) nor a window.
mkdir -p "$T/W2"
P="$HOME/.local/share/Zolvex-webview.ws-$(printf %s "$(realpath "$T/W2")" | sha256sum | cut -c1-12)"
mkdir -p "$P"
# The holder is the one process that has the lock open, so ending it ends
# the lease.
sh -c 'exec 9>"$1" && flock --shared 9 && exec sleep 600' sh "$P/.zolvex-host.lock" &
HOLDER=$!
i=0
until ! flock --nonblock "$P/.zolvex-host.lock" true; do
  i=$((i + 1))
  if [ $i -gt 600 ] || ! kill -0 "$HOLDER" 2>/dev/null; then exit 1; fi
  sleep 0.05
done
rc=0
"$Z" --data-dir "$T/W2" >"$T/out3" 2>"$T/err3" || rc=$?
kill "$HOLDER"
wait "$HOLDER" || true
HOLDER=
test "$rc" = 1
grep -q '检测到 WebView2 浏览器运行目录正被其他程序占用' "$T/err3"
grep -q '检测到 WebView2 浏览器目录仍被其他进程占用' "$T/W2/startup-error.log"
! grep -q 'window shown' "$T/err3"
echo ok
