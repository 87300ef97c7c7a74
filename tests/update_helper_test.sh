#!/bin/sh
# The update helper as the built desktop program runs it: a copy of the
# program in a work folder of an install root R, a "desktop" (a sleep) to
# wait for, a staged v1.1.0 (whose program says 1.1.0+test) that records
# its arguments. The helper switches R/current to the new version, in a
# folder named by the program's version text, and starts it; a second
# helper meanwhile meets the install lock; a new version that cannot start,
# or that exits before it serves, is rolled back and the old one started;
# killed at any point, the helper leaves "current" on a complete version.
set -eu
prog=$1
T=$(mktemp -d)
sleeper=
cleanup() {
  if [ -n "$sleeper" ]; then kill "$sleeper" 2>/dev/null || true; fi
  rm -rf "$T"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

bundle() { # folder program-text
  b=$1/Zolvex-linux
  mkdir -p "$b/cli" "$b/agent-host" "$b/plugin-packages"
  printf '%s' "$2" >"$b/Zolvex"
  chmod 0755 "$b/Zolvex"
  echo x >"$b/cli/zolvex"
  chmod 0755 "$b/cli/zolvex"
  for f in server.mjs plugin-host.mjs; do
    echo x >"$b/agent-host/$f"
  done
  echo x >"$b/plugin-packages/official.zolvex-plugin"
}

# A program that records its arguments and, started as the new version,
# writes the ready marker the helper waits for.
recorder() { # record-file
  printf '#!/bin/sh\nprintf "%%s\\n" "$@" > "%s.tmp"\nmv "%s.tmp" "%s"\nif [ -n "${ZOLVEX_UPDATE_READY_FILE:-}" ]; then printf "ok\\n" > "$ZOLVEX_UPDATE_READY_FILE"; fi\n' "$1" "$1" "$1"
}

# install <case> <staged program text>: R, its work folder W and request.
install() {
  C=$T/$1
  R=$C/R
  W=$R/.zolvex-update-0001
  D=$C/data
  mkdir -p "$R/versions/1.0.0+test" "$D"
  bundle "$R/versions/1.0.0+test" "$(recorder "$C/launch-v1.0.0.txt")"
  ln -s versions/1.0.0+test "$R/current"
  mkdir -m 0700 "$W"
  bundle "$W/payload" "$2"
  cp "$prog" "$W/Zolvex-update-helper"
}

request() { # work-folder parent-pid
  printf '{"dataDir":"%s","schema":1,"parentPid":%s,"platform":"linux-amd64","targetPath":"%s","stagedPath":"%s","backupPath":"%s","preparedPath":"%s","resultPath":"%s","waitTimeoutSec":30,"version":"v1.1.0","programVersion":"1.1.0+test"}' \
    "$D" "$2" "$R/current/Zolvex-linux" "$1/payload" "$1/backup" "$1/prepared" "$1/result.json" \
    >"$1/request.json"
  chmod 0600 "$1/request.json"
}

await() { # file
  i=0
  while [ ! -f "$1" ]; do
    i=$((i + 1))
    [ "$i" -lt 500 ] || fail "no $1"
    sleep 0.02
  done
}

complete_current() {
  [ -x "$R/current/Zolvex-linux/Zolvex" ] && [ -x "$R/current/Zolvex-linux/cli/zolvex" ] &&
    [ -f "$R/current/Zolvex-linux/plugin-packages/official.zolvex-plugin" ]
}

dead_pid() {
  sleep 0 &
  p=$!
  wait "$p"
  echo "$p"
}

# Without a request file: exit 1 and a dated fatal line.
set +e
"$prog" --zolvex-update-helper 2>"$T/err"
code=$?
set -e
[ "$code" -eq 1 ] || fail "exit $code without a request"
tail -n 1 "$T/err" | grep -q '^[0-9]\{4\}/[0-9][0-9]/[0-9][0-9] [0-9:]\{8\} .*step=write_request reason=invalid_request: 缺少更新请求文件$' ||
  fail "fatal line: $(tail -n 1 "$T/err")"

# Schema 2: refused and recorded.
install schema "$(recorder "$T/schema/launch-v1.1.0.txt")"
request "$W" 1
sed -i 's/"schema":1/"schema":2/' "$W/request.json"
set +e
"$W/Zolvex-update-helper" --zolvex-update-helper "$W/request.json" >"$W/helper.log" 2>&1
code=$?
set -e
[ "$code" -eq 1 ] || fail "schema 2 exit $code"
grep -q '"status":"failed","phase":"validate","failureStep":"write_request","failureReason":"invalid_request","error":"更新请求版本不支持"' "$W/result.json" ||
  fail "schema 2 record: $(cat "$W/result.json")"

# The black-box run.
install run "$(recorder "$T/run/launch-v1.1.0.txt")"
sleep 600 &
sleeper=$!
request "$W" "$sleeper"
"$W/Zolvex-update-helper" --zolvex-update-helper "$W/request.json" >"$W/helper.log" 2>&1 &
helper=$!
await "$W/prepared"
[ "$(od -An -c "$W/prepared" | tr -s ' ')" = " o k \n" ] || fail "prepared: $(od -c "$W/prepared")"
# A second helper of the same installation meanwhile.
W2=$R/.zolvex-update-0002
mkdir -m 0700 "$W2"
bundle "$W2/payload" "$(recorder "$C/second.txt")"
request "$W2" "$sleeper"
set +e
"$prog" --zolvex-update-helper "$W2/request.json" >"$W2/helper.log" 2>&1
code=$?
set -e
[ "$code" -eq 1 ] || fail "second helper exit $code"
grep -q '"failureStep":"stage","failureReason":"install_locked","error":"已有更新正在安装"' "$W2/result.json" ||
  fail "second helper record: $(cat "$W2/result.json")"
[ "$(readlink "$R/current")" = versions/1.0.0+test ] || fail "switched before the desktop left"
kill "$sleeper"
wait "$sleeper" 2>/dev/null || true
sleeper=
wait "$helper" || fail "helper exit $?"
[ "$(readlink "$R/current")" = versions/1.1.0+test ] || fail "current: $(readlink "$R/current")"
await "$C/launch-v1.1.0.txt"
[ "$(cat "$C/launch-v1.1.0.txt")" = "--data-dir=$D" ] || fail "arguments: $(cat "$C/launch-v1.1.0.txt")"
[ "$(cat "$W/result.json")" = "{\"status\":\"launched\",\"phase\":\"done\",\"backupPath\":\"$W/backup\",\"restored\":false,\"launched\":true,\"parentExited\":true}" ] ||
  fail "record: $(cat "$W/result.json")"

# A new version that cannot start: rolled back, the old one started.
install rollback '#!/nonexistent/interpreter
'
request "$W" "$(dead_pid)"
set +e
"$W/Zolvex-update-helper" --zolvex-update-helper "$W/request.json" >"$W/helper.log" 2>&1
code=$?
set -e
[ "$code" -eq 1 ] || fail "rollback exit $code"
[ "$(readlink "$R/current")" = versions/1.0.0+test ] || fail "rollback current: $(readlink "$R/current")"
grep -q '"status":"rolled_back","phase":"launch","failureStep":"start_helper"' "$W/result.json" ||
  fail "rollback record: $(cat "$W/result.json")"
grep -q '"restored":true' "$W/result.json" || fail "not restored"
await "$C/launch-v1.0.0.txt"
[ "$(cat "$C/launch-v1.0.0.txt")" = "--data-dir=$D" ] || fail "old arguments"
tail -n 1 "$W/helper.log" | grep -q 'step=start_helper reason=file_not_found errno=2: ' ||
  fail "helper log: $(tail -n 1 "$W/helper.log")"

# A new version that starts and exits at once, before it serves: switched
# back, the old one started, and the record says both.
install exits '#!/bin/sh
exit 3
'
request "$W" "$(dead_pid)"
set +e
"$W/Zolvex-update-helper" --zolvex-update-helper "$W/request.json" >"$W/helper.log" 2>&1
code=$?
set -e
[ "$code" -eq 1 ] || fail "exit-at-once exit $code"
[ "$(readlink "$R/current")" = versions/1.0.0+test ] || fail "exit-at-once current: $(readlink "$R/current")"
grep -q '"status":"rolled_back","phase":"launch","failureStep":"start_helper","failureReason":"failed","error":"新版本启动后未就绪即退出，退出码 3"' "$W/result.json" ||
  fail "exit-at-once record: $(cat "$W/result.json")"
grep -q '"restored":true,"launched":true,"parentExited":true}$' "$W/result.json" ||
  fail "exit-at-once not relaunched: $(cat "$W/result.json")"
await "$C/launch-v1.0.0.txt"
[ "$(cat "$C/launch-v1.0.0.txt")" = "--data-dir=$D" ] || fail "exit-at-once old arguments"
tail -n 1 "$W/helper.log" | grep -q 'step=start_helper reason=failed exitCode=3: 新版本启动后未就绪即退出，退出码 3$' ||
  fail "exit-at-once helper log: $(tail -n 1 "$W/helper.log")"
[ ! -e "$W/ready" ] || fail "a ready marker without a ready program"
# The data folder keeps the failure for the page of the old version's start
# and the helper's lines, which outlive its work folder.
grep -q '^{"version":"v1.1.0","error":"新版本启动后未就绪即退出，退出码 3","restored":true,"time":"' "$D/update-failure.json" ||
  fail "failure not kept: $(cat "$D/update-failure.json" 2>&1)"
[ "$(stat -c %a "$D/update-failure.json")" = 600 ] || fail "failure record mode"
for line in 'install helper prepared version=v1.1.0' \
  'install helper switched current=versions/1.1.0+test' \
  'install helper failed: step=start_helper reason=failed exitCode=3: 新版本启动后未就绪即退出，退出码 3' \
  'install rolled back version=v1.1.0 restarted=true'; do
  grep -q "^[0-9T:-]*Z [^ ]* $line\$" "$D/update.log" || fail "no log line '$line': $(cat "$D/update.log")"
done

# Killed dead at each point, the helper leaves a complete "current".
for point in update.helper_prepared update.helper_moved update.helper_before_relaunch; do
  install "kill-$point" "$(recorder "$T/kill-$point/launch-v1.1.0.txt")"
  request "$W" "$(dead_pid)"
  set +e
  ZOLVEX_FAIL_POINT=$point "$W/Zolvex-update-helper" --zolvex-update-helper "$W/request.json" \
    >"$W/helper.log" 2>&1
  code=$?
  set -e
  [ "$code" -eq 137 ] || fail "$point: exit $code"
  complete_current || fail "$point: current $(readlink "$R/current") is not complete"
  case $point in
  update.helper_before_relaunch) want=versions/1.1.0+test ;;
  *) want=versions/1.0.0+test ;;
  esac
  [ "$(readlink "$R/current")" = "$want" ] || fail "$point: current $(readlink "$R/current")"
done
echo ok
