#!/bin/sh
# The headless harness mode of the desktop program: an owned backend
# prints its configuration line, a second run attaches, the bridge checks
# its token, closing standard input ends the backend and removes its
# descriptor, and a killed backend is reported at the next start.
set -eu
Z="$1"
T=$(mktemp -d)
trap 'exec 3>&- 2>/dev/null || true; kill -9 $PID 2>/dev/null || true; rm -rf "$T"' EXIT
export HOME="$T/home" XDG_RUNTIME_DIR="$T/run"
unset DIDODO_RIVEDIV_OZOD_AVI XDG_DATA_HOME || true
W="$T/W"

# Waits until the file has a line (at most about 60 s).
wait_line() {
  i=0
  while [ ! -s "$1" ]; do
    i=$((i + 1)); [ $i -le 600 ] || { echo "no line in $1"; cat "$T/err"; exit 1; }
    sleep 0.1
  done
}
field() { python3 -c "import json,sys;print(json.load(open(sys.argv[1]))[sys.argv[2]])" "$1" "$2"; }

start_owned() {
  rm -f "$T/in" "$T/out"
  mkfifo "$T/in"
  "$Z" --harness-runtime --data-dir "$W" <"$T/in" >"$T/out" 2>"$T/err" &
  PID=$!
  exec 3>"$T/in"
  wait_line "$T/out"
}

start_owned
test "$(wc -l <"$T/out")" -eq 1
grep -q '"owned":true,"attached":false' "$T/out"
for k in baseURL launchToken uiBootstrapToken bridgeURL bridgeToken version; do
  test -n "$(field "$T/out" $k)"
done

"$Z" --harness-runtime --data-dir "$W" >"$T/attach"
grep -q '"owned":false,"attached":true' "$T/attach"
test "$(field "$T/attach" bridgeToken)" = "$(field "$T/out" bridgeToken)"

URL=$(field "$T/out" bridgeURL)
TOK=$(field "$T/out" bridgeToken)
code() { curl -s -o "$T/body" -w '%{http_code}' "$@"; }
test "$(code "$URL/api/health")" = 403
grep -q 'harness authorization required' "$T/body"
test "$(code -H "X-Zolvex-Harness-Token: $TOK" "$URL/api/health")" = 200
test "$(code -H "X-Zolvex-Harness-Token: $TOK" "$URL/api/assistant/turns")" = 403
test "$(code -H "X-Zolvex-Harness-Token: $TOK" "$URL/__desktop/runtime-config")" = 404
ls "$HOME/.zolvex/runtime/"*.json >/dev/null

# Closing standard input ends the owned backend cleanly.
exec 3>&-
wait $PID
test ! -e "$W/.session-running"
if ls "$HOME/.zolvex/runtime/"*.json >/dev/null 2>&1; then echo "descriptor left"; exit 1; fi
if grep -q unclean_previous_session "$W/logs/boot.jsonl"; then exit 1; fi

# A killed backend leaves its sentinel; the next start reports it.
start_owned
kill -9 $PID
wait $PID 2>/dev/null || true
exec 3>&-
test -e "$W/.session-running"
start_owned
grep -q '"reason":"unclean_previous_session"' "$W/logs/boot.jsonl"
# The new backend's own bundle is kept as the last-crash snapshot.
i=0
until ls "$W"/diagnostics/*-last-crash-diagnostics-*.zip >/dev/null 2>&1; do
  i=$((i + 1)); [ $i -le 600 ] || { echo "no last-crash bundle"; cat "$T/err"; exit 1; }
  sleep 0.1
done
exec 3>&-
wait $PID

# A backend whose request runs a long child program: closing standard
# input still ends the harness with 0, the child's process group is gone,
# and every line the run wrote on standard error is a dated log line.
cat >"$T/ffprobe" <<EOF
#!/bin/sh
echo \$\$ >"$T/child.pgid"
exec sleep 600
EOF
chmod +x "$T/ffprobe"
export ZEVARA_ZUVIVED_ODUV="$T/ffprobe"
start_owned
unset ZEVARA_ZUVIVED_ODUV
URL=$(field "$T/out" bridgeURL)
TOK=$(field "$T/out" bridgeToken)
VIDEO="$(dirname "$0")/../frontend/public/auth/sample-video.mp4"
curl -s -o /dev/null -H "X-Zolvex-Harness-Token: $TOK" \
  -F "file=@$VIDEO;type=video/mp4" -F kind=video "$URL/api/resources" &
CURL=$!
wait_line "$T/child.pgid"
exec 3>&-
wait $PID
python3 - "$(cat "$T/child.pgid")" <<'EOF'
import errno, os, sys
try:
    os.killpg(int(sys.argv[1]), 0)
except OSError as e:
    sys.exit(0 if e.errno == errno.ESRCH else 1)
sys.exit("the child's process group outlived the harness")
EOF
wait $CURL 2>/dev/null || true
if grep -v -E '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ' "$T/err"; then
  echo "a line on standard error without its date"
  exit 1
fi
echo ok
