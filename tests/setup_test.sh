#!/bin/sh
# scripts/setup as a user runs it again and again, into a temporary home
# without a display, on the build tree of these tests (ZOLVEX_PRESET names
# its preset, so setup finds it built): the first run installs and starts
# the headless harness, which ends with its input; a second run with
# nothing changed runs no npm at all and ends well inside 30 s; a run beside
# a running program of the installation installs, says that the running
# program keeps its version until it is started again, and starts nothing.
# Run alone (RUN_SERIAL): setup builds the tree the other tests run from.
set -eu
src=$1
build=$2
preset=$(basename "$build")
if [ "$(cd "$build" && pwd -P)" != "$(cd "$src" && pwd -P)/build/$preset" ]; then
  echo "skipped: $build is not a preset's tree of $src"
  exit 77
fi
T=$(mktemp -d)
PID=
cleanup() {
  exec 3>&- 2>/dev/null || true
  if [ -n "$PID" ]; then kill -9 "$PID" 2>/dev/null || true; fi
  rm -rf "$T"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for f in "$T"/err*; do
    [ -f "$f" ] || continue
    echo "--- $f" >&2
    tail -n 20 "$f" >&2
  done
  exit 1
}
export HOME="$T/home" XDG_DATA_HOME="$T/share" XDG_CONFIG_HOME="$T/config" \
  XDG_RUNTIME_DIR="$T/run" ZOLVEX_NO_ERROR_DIALOG=1
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 0700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY DIDODO_RIVEDIV_OZOD_AVI || true
R="$XDG_DATA_HOME/zolvex"

# Every npm call of a set-up is written down before it runs.
real_npm=$(command -v npm) || fail "no npm"
mkdir -p "$T/bin"
cat >"$T/bin/npm" <<EOF
#!/bin/sh
echo "npm \$*" >>"$T/npm-calls"
exec "$real_npm" "\$@"
EOF
chmod 0755 "$T/bin/npm"
export PATH="$T/bin:$PATH"

run_setup() { # n
  ZOLVEX_PRESET=$preset bash "$src/scripts/setup" </dev/null >"$T/out$1" 2>"$T/err$1"
}
seconds() { python3 -c 'import time; print(time.monotonic())'; }

# The first set-up: installed, and the harness ran on the default data
# folder until its (empty) input ended.
run_setup 1 || fail "first setup"
grep -q '"bridgeURL"' "$T/out1" || fail "no configuration line from the harness"
first=$(readlink "$R/current")

# The second, with nothing changed.
: >"$T/npm-calls"
t0=$(seconds)
run_setup 2 || fail "second setup"
t1=$(seconds)
elapsed=$(python3 -c "print(round($t1 - $t0, 1))")
echo "second setup: $elapsed s"
[ ! -s "$T/npm-calls" ] || fail "npm ran again: $(cat "$T/npm-calls")"
[ "$(grep -c 'packages as locked, nothing to install' "$T/out2")" = 3 ] ||
  fail "install-deps did not find its packages as locked"
python3 -c "import sys; sys.exit(0 if $elapsed < 30 else 1)" || fail "second setup took $elapsed s"
second=$(readlink "$R/current")
[ "$second" != "$first" ] || fail "the second setup installed nothing"
grep -q '"bridgeURL"' "$T/out2" || fail "the second setup started no harness"

# Beside a running program of the installation.
running=${second#versions/}
mkfifo "$T/in"
"$R/current/Zolvex-linux/Zolvex" --harness-runtime <"$T/in" >"$T/hout" 2>"$T/herr" &
PID=$!
exec 3>"$T/in"
physical=$(cd "$R/versions/$running" && pwd -P)
i=0
while [ ! -s "$T/hout" ]; do
  i=$((i + 1))
  [ "$i" -le 600 ] || fail "the running program did not start"
  kill -0 "$PID" 2>/dev/null || fail "the running program ended"
  sleep 0.1
done
[ "$(readlink "/proc/$PID/exe")" = "$physical/Zolvex-linux/Zolvex" ] || fail "runs $(readlink "/proc/$PID/exe")"
run_setup 3 || fail "setup beside a running program"
third=$(readlink "$R/current")
third=${third#versions/}
[ "$third" != "$running" ] || fail "nothing installed beside the running program"
tail -n 2 "$T/err3" >"$T/last"
printf '%s\n' "Zolvex $running 正在运行：新版本 $third 已安装，重新启动 Zolvex 后生效。" \
  "设置完成：没有启动新的运行。正在运行的 Zolvex 重新启动后使用新版本。" >"$T/want"
cmp -s "$T/last" "$T/want" || fail "last lines: $(cat "$T/last")"
if grep -q '"bridgeURL"' "$T/out3"; then fail "setup started a harness: $(cat "$T/out3")"; fi
if grep -q '无界面方式' "$T/err3"; then fail "setup said it runs the harness"; fi
kill -0 "$PID" 2>/dev/null || fail "the running program ended"
[ -d "$physical" ] || fail "the running version went"
exec 3>&-
wait "$PID" || fail "the running program exited $?"
PID=
echo ok
