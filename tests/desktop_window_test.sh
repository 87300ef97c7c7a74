#!/bin/sh
# The desktop window under a virtual display: the window "Zolvex" is mapped
# once the page is ready, fitted to the 1366x768 screen, and the front end,
# past its start gate, loads the appearance and the canvas list from the
# backend in process (both answered 200); the title bar's close button on
# a page without unsaved work ends the program at once, and with an unsaved
# edit in the editor keeps the window open behind the page's question until
# the board has saved the edit by itself; the update helper's ready marker
# is written once the workspace serves. Run as
#   xvfb-run -a -s "-screen 0 1366x768x24" sh desktop_window_test.sh Zolvex [shot.xwd]
set -eu
Z="$1"
SHOT="${2:-}"
T=$(mktemp -d)
PID=
HOLDER=
HARNESS=
cleanup() {
  if [ -n "$PID" ]; then kill -TERM "$PID" 2>/dev/null || true; fi
  if [ -n "$HARNESS" ]; then kill -TERM "$HARNESS" 2>/dev/null || true; fi
  if [ -n "$HOLDER" ]; then kill "$HOLDER" 2>/dev/null || true; fi
  rm -rf "$T"
}
trap cleanup EXIT
export HOME="$T/home" XDG_RUNTIME_DIR="$T/run"
unset DIDODO_RIVEDIV_OZOD_AVI XDG_DATA_HOME || true
export ZOLVEX_NO_ERROR_DIALOG=1

# Started as an update helper starts a new version: the program says it
# serves through the marker the variable names.
ZOLVEX_UPDATE_READY_FILE="$T/ready" "$Z" --data-dir "$T/W" >"$T/out" 2>"$T/err" &
PID=$!
i=0
until grep -q 'window shown' "$T/err" && grep -q '"GET /api/zadavu-projects" 200' "$T/err" &&
  grep -q '"GET /api/public/appearance" 200' "$T/err"; do
  i=$((i + 1))
  if [ $i -gt 600 ] || ! kill -0 "$PID" 2>/dev/null; then cat "$T/err"; exit 1; fi
  sleep 0.1
done
grep -q 'window shown at 1366x768' "$T/err"
[ "$(od -An -c "$T/ready" | tr -s ' ')" = " o k \n" ] || { echo "ready marker: $(od -c "$T/ready")"; exit 1; }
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
X="$(dirname "$0")/x_window.py"
python3 "$X" close "$(mapped_window)"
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

# An unsaved edit in the editor: the close button brings up the page's
# question while the window stays; the board then saves the edit by itself
# (a second after the last keystroke) and the question goes with the
# window, the program ending cleanly with the edit stored.
# The canvas is stored through the owned harness first, with its one text
# node's field near the middle of the board (drawn at zoom 1 from the
# board's top left: a click lands in it whatever the bars above measure
# within some 40 px).
mkfifo "$T/in"
"$Z" --harness-runtime --data-dir "$T/W" <"$T/in" >"$T/out5" 2>"$T/err5" &
HARNESS=$!
exec 3>"$T/in"
i=0
until [ -s "$T/out5" ]; do
  i=$((i + 1))
  if [ $i -gt 600 ] || ! kill -0 "$HARNESS" 2>/dev/null; then cat "$T/err5"; exit 1; fi
  sleep 0.1
done
CANVAS=0123456789abcdef0123456789abcdef
python3 - "$T/out5" "$CANVAS" <<'PY'
import json, sys, urllib.request
config = json.loads(open(sys.argv[1]).readline())
node = {"id": "n1", "type": "text", "title": "文本", "position": {"x": 560, "y": 250},
        "metadata": {"content": "", "status": "idle"}}
doc = {"id": sys.argv[2], "revision": 0, "title": "窗口测试", "nodes": [node], "connections": []}
request = urllib.request.Request(
    config["bridgeURL"] + "/api/zadavu-projects/" + sys.argv[2], method="PUT",
    data=json.dumps({"project": doc}).encode(),
    headers={"Content-Type": "application/json", "X-Zolvex-Harness-Token": config["bridgeToken"]})
urllib.request.urlopen(request).read()
PY
exec 3>&-
wait "$HARNESS"
HARNESS=
ZOLVEX_TEST_WINDOW_PAGE="/canvas/$CANVAS" "$Z" --data-dir "$T/W" >"$T/out6" 2>"$T/err6" &
PID=$!
i=0
# The model configuration is asked for once the board is drawn.
until grep -q 'window shown' "$T/err6" && grep -q "\"GET /api/zadavu-projects/$CANVAS\" 200" "$T/err6" &&
  grep -q '"GET /api/workspace/model-config" 200' "$T/err6"; do
  i=$((i + 1))
  if [ $i -gt 600 ] || ! kill -0 "$PID" 2>/dev/null; then cat "$T/err6"; exit 1; fi
  sleep 0.1
done
WIN=$(mapped_window)
python3 "$X" focus "$WIN"
python3 "$X" click 696 420
# Typed and closed in one go, so the close comes before the board's own
# save: the question is asked first.
python3 "$X" type-close x "$WIN"
i=0
until [ -n "$(python3 "$X" find 离开页面)" ]; do
  i=$((i + 1))
  if [ $i -gt 600 ] || ! kill -0 "$PID" 2>/dev/null; then cat "$T/err6"; exit 1; fi
  sleep 0.1
done
# Unanswered, the question goes once the edit is saved, and so does the
# program.
i=0
while kill -0 "$PID" 2>/dev/null; do
  i=$((i + 1))
  if [ $i -gt 600 ]; then cat "$T/err6"; exit 1; fi
  sleep 0.1
done
rc=0
wait "$PID" || rc=$?
PID=
test "$rc" = 0
test ! -e "$T/W/.session-running"
grep -q "\"PUT /api/zadavu-projects/$CANVAS\" 200" "$T/err6"
test -z "$(python3 "$X" find 离开页面)"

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
