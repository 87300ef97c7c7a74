#!/bin/sh
# The desktop window under a virtual display: the window "Zolvex" is mapped
# once the page is ready, fitted to the 1366x768 screen, and the front end,
# past its start gate, loads the appearance and the canvas list from the
# backend in process (both answered 200). Run as
#   xvfb-run -a -s "-screen 0 1366x768x24" sh desktop_window_test.sh Zolvex [shot.xwd]
set -eu
Z="$1"
SHOT="${2:-}"
T=$(mktemp -d)
PID=
cleanup() {
  if [ -n "$PID" ]; then kill -TERM "$PID" 2>/dev/null || true; fi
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
mapped=no
for id in $(xwininfo -root -tree | awk '/"Zolvex"/ {print $1}'); do
  info=$(xwininfo -id "$id")
  if echo "$info" | grep -q 'Map State: IsViewable' && echo "$info" | grep -q 'Width: 1366' &&
    echo "$info" | grep -q 'Height: 768'; then
    mapped=yes
  fi
done
test "$mapped" = yes
if [ -n "$SHOT" ] && command -v xwd >/dev/null; then xwd -root -silent >"$SHOT" || true; fi

# A later start on the same folder hands over to this window and ends 0.
(cd "$T" && "$Z" --data-dir "$T/W" --later >"$T/out2" 2>"$T/err2")
grep -q "later start handed to this window from $T" "$T/err"
test "$(grep -c 'window shown' "$T/err")" = 1

kill -TERM "$PID"
wait "$PID"
PID=
test ! -e "$T/W/.session-running"
echo ok
