#!/bin/sh
# scripts/setup as a user runs it again and again, into a temporary home
# without a display, on the build tree of these tests (ZOLVEX_PRESET names
# its preset, so setup finds it built), over an earlier version already
# installed: the first run installs and starts the headless harness, which
# ends with its input, and keeps the earlier version; a second run with
# nothing changed runs no npm at all, installs nothing (no copy of the
# version, the earlier one still kept) and ends well inside 30 s; beside a
# running program of the installation a run with nothing changed says so
# and starts nothing, and once the files differ a run installs, says that
# the running program keeps its version until it is started again, and
# starts nothing.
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

versions() { (cd "$R/versions" && ls | sort | tr '\n' ' '); }
# An earlier version, installed as install-product lays one.
earlier=0.0.1+0000beef
mkdir -p "$R/versions/$earlier/Zolvex-linux/cli"
printf '#!/bin/sh\necho %s\n' "$earlier" >"$R/versions/$earlier/Zolvex-linux/cli/zolvex"
printf '#!/bin/sh\nexit 0\n' >"$R/versions/$earlier/Zolvex-linux/Zolvex"
chmod 0755 "$R/versions/$earlier/Zolvex-linux/cli/zolvex" "$R/versions/$earlier/Zolvex-linux/Zolvex"
ln -s "versions/$earlier" "$R/current"

# The first set-up: installed beside the earlier version, and the harness
# ran on the default data folder until its (empty) input ended.
run_setup 1 || fail "first setup"
grep -q '"bridgeURL"' "$T/out1" || fail "no configuration line from the harness"
first=$(readlink "$R/current")
[ "$first" != "versions/$earlier" ] || fail "the first setup installed nothing"
want_versions=$(printf '%s\n' "$earlier" "${first#versions/}" | sort | tr '\n' ' ')
[ "$(versions)" = "$want_versions" ] || fail "versions after the first setup: $(versions)"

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
[ "$second" = "$first" ] || fail "the second setup switched to $second"
[ "$(versions)" = "$want_versions" ] || fail "versions after the second setup: $(versions)"
grep -q "没有安装新的版本" "$T/err2" || fail "the second setup did not say it installed nothing"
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
# Nothing changed: nothing installed, and nothing started beside it.
run_setup 3 || fail "unchanged setup beside a running program"
[ "$(readlink "$R/current")" = "$second" ] || fail "unchanged setup switched to $(readlink "$R/current")"
tail -n 2 "$T/err3" >"$T/last"
printf '%s\n' "Zolvex $running 正在运行，它就是当前版本。" \
  "设置完成：程序没有变化，没有启动新的运行。" >"$T/want"
cmp -s "$T/last" "$T/want" || fail "last lines of an unchanged setup: $(cat "$T/last")"
if grep -q '"bridgeURL"' "$T/out3"; then fail "an unchanged setup started a harness: $(cat "$T/out3")"; fi
# A byte of the installed version differs from the build: to the
# comparison that is a changed build.
printf 'x' >>"$R/current/Zolvex-linux/cli/zolvex-standalone"
run_setup 4 || fail "setup beside a running program"
third=$(readlink "$R/current")
third=${third#versions/}
[ "$third" != "$running" ] || fail "nothing installed beside the running program"
tail -n 2 "$T/err4" >"$T/last"
printf '%s\n' "Zolvex $running 正在运行：新版本 $third 已安装，重新启动 Zolvex 后生效。" \
  "设置完成：没有启动新的运行。正在运行的 Zolvex 重新启动后使用新版本。" >"$T/want"
cmp -s "$T/last" "$T/want" || fail "last lines: $(cat "$T/last")"
if grep -q '"bridgeURL"' "$T/out4"; then fail "setup started a harness: $(cat "$T/out4")"; fi
if grep -q '无界面方式' "$T/err4"; then fail "setup said it runs the harness"; fi
kill -0 "$PID" 2>/dev/null || fail "the running program ended"
[ -d "$physical" ] || fail "the running version went"
exec 3>&-
wait "$PID" || fail "the running program exited $?"
PID=
echo ok
