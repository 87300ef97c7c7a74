#!/bin/sh
# scripts/install-product on a built tree, into a temporary home: the
# bundle lands in versions/<version>/Zolvex-linux with "current" naming it,
# zolvex is linked into ~/.local/bin and reports the version the installed
# desktop program reports (and runs the standalone program beside it), the desktop entry names the installed program,
# and the installed program starts with its official plug-in folder and
# finds its command-line program (the outside-agents page registers a
# client). A second install of the same tree installs nothing and keeps
# every version; once the files differ (the test changes the installed
# copy: to the comparison that is the same as a changed build) an install
# keeps the first version and switches to the new one; later installs keep
# the new version, the one before it and the one a program still runs
# from, and remove the others. Of the agent host's packages only what it
# loads at run time is installed.
set -eu
src=$1
build=$2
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
  [ ! -f "$T/err" ] || cat "$T/err" >&2
  exit 1
}
export HOME="$T/home" XDG_DATA_HOME="$T/share" XDG_CONFIG_HOME="$T/config" \
  XDG_RUNTIME_DIR="$T/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 0700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY ZADAVU_OFFICIAL_PLUGIN_DIR || true
R="$XDG_DATA_HOME/zolvex"

version=$("$build/apps/zolvex/zolvex" version)
echo "$version" | grep -qx '[0-9][0-9]*\.[0-9][0-9]*\.[0-9][0-9]*\(+[0-9a-f]\{8\}\(\.dirty\)\{0,1\}\)\{0,1\}' ||
  fail "version name: $version"

program=$(bash "$src/scripts/install-product" "$build") || fail "install"
[ "$program" = "$R/current/Zolvex-linux/Zolvex" ] || fail "printed $program"
[ "$(readlink "$R/current")" = "versions/$version" ] || fail "current: $(readlink "$R/current")"
B="$R/versions/$version/Zolvex-linux"
for f in Zolvex cli/zolvex cli/zolvex-standalone; do
  [ -f "$B/$f" ] && [ -x "$B/$f" ] || fail "no program $f"
done
# The programs are installed without their debug information and without
# their static symbols but buildinfo's version stamp.
for f in "$B/Zolvex" "$B/cli/zolvex" "$B/cli/zolvex-standalone" "$B"/*.so; do
  [ -f "$f" ] || continue
  if readelf -S "$f" | grep -q '\.debug_info'; then fail "debug information installed in $f"; fi
  symbols=$(nm "$f" 2>/dev/null | grep -v ' _ZN6zolvex9buildinfo22kStampedProductVersionE$' | wc -l)
  [ "$symbols" = 0 ] || fail "$symbols static symbols installed in $f"
done
for f in agent-host/server.mjs agent-host/plugin-host.mjs; do
  [ -f "$B/$f" ] || fail "no $f"
done
# Of the agent host's packages only what the host loads when it runs (the
# installed host's own load says which), their licences beside them.
if [ -d "$src/agent-host/node_modules" ]; then
  node "$src/cmake/agent_host_runtime_files.mjs" "$B/agent-host" | LC_ALL=C sort >"$T/loaded" ||
    fail "the installed agent host's packages do not load"
  (cd "$B/agent-host" && find node_modules -type f | LC_ALL=C sort) >"$T/shipped"
  cmp -s "$T/loaded" "$T/shipped" || fail "shipped beyond what runs: $(diff "$T/loaded" "$T/shipped")"
  grep -qx 'node_modules/better-sqlite3/build/Release/better_sqlite3.node' "$T/shipped" ||
    fail "no SQLite binding shipped"
  [ -f "$B/agent-host/licenses/better-sqlite3/LICENSE" ] || fail "no licence of better-sqlite3"
fi
# A release build's version holds at most 45000000 bytes (a sanitizer
# build's programs are several times larger).
size=$(du -sb "$R/versions/$version" | cut -f1)
echo "installed version: $size bytes"
if grep -qE '^CMAKE_BUILD_TYPE:STRING=(RelWithDebInfo|Release|MinSizeRel)$' "$build/CMakeCache.txt"; then
  [ "$size" -le 45000000 ] || fail "an installed version holds $size bytes, over its limit of 45000000 bytes"
fi
if [ -d "$src/plugin-packages" ]; then
  [ -d "$B/plugin-packages" ] || fail "no plugin-packages"
  (cd "$src/plugin-packages" && find . -type f | sort) >"$T/want"
  (cd "$B/plugin-packages" && find . -type f | sort) >"$T/got"
  cmp -s "$T/want" "$T/got" || fail "plugin-packages differ: $(diff "$T/want" "$T/got")"
fi
[ "$(readlink "$HOME/.local/bin/zolvex")" = "$R/current/Zolvex-linux/cli/zolvex" ] ||
  fail "bin link: $(readlink "$HOME/.local/bin/zolvex")"
[ "$("$HOME/.local/bin/zolvex" version)" = "$version" ] || fail "installed zolvex version"
# Through the link, the commands needing no workspace still find the
# standalone program beside the installed one.
"$HOME/.local/bin/zolvex" skills help | grep -q '^zolvex skills' || fail "installed zolvex skills"
grep -qx "Exec=\"$R/current/Zolvex-linux/Zolvex\" %u" "$XDG_DATA_HOME/applications/zolvex.desktop" ||
  fail "desktop entry: $(cat "$XDG_DATA_HOME/applications/zolvex.desktop")"
grep -qx 'MimeType=x-scheme-handler/zolvex;' "$XDG_DATA_HOME/applications/zolvex.desktop" ||
  fail "no scheme in the desktop entry"

# The installed program, started as setup starts it without a display.
field() { python3 -c "import json,sys;print(json.load(open(sys.argv[1]))[sys.argv[2]])" "$1" "$2"; }
mkfifo "$T/in"
"$program" --harness-runtime --data-dir "$T/W" <"$T/in" >"$T/out" 2>"$T/err" &
PID=$!
exec 3>"$T/in"
i=0
while [ ! -s "$T/out" ]; do
  i=$((i + 1))
  [ "$i" -le 600 ] || fail "no configuration line"
  kill -0 "$PID" 2>/dev/null || fail "the installed program ended"
  sleep 0.1
done
[ "$(field "$T/out" version)" = "$version" ] || fail "program version $(field "$T/out" version)"
URL=$(field "$T/out" bridgeURL)
TOK=$(field "$T/out" bridgeToken)
api() { # method path [body]
  curl -s -o "$T/body" -w '%{http_code}' -X "$1" -H "X-Zolvex-Harness-Token: $TOK" \
    -H 'Content-Type: application/json' ${3:+--data "$3"} "$URL/api$2"
}
[ "$(api GET /health/live)" = 200 ] || fail "health: $(cat "$T/body")"
python3 - "$T/body" "$version" <<'EOF' || fail "reported build: $(cat "$T/body")"
import json, sys
body = json.load(open(sys.argv[1]))
sys.exit(0 if body["data"]["build"]["version"] == sys.argv[2] else 1)
EOF
code=$(api POST /agent-clients '{"kind":"codex","label":"install test"}')
[ "$code" = 200 ] || fail "registering a client: $code $(cat "$T/body")"
# Every command handed to an outside agent names the command-line program
# through "current", never this version's folder: it survives an update.
grep -q "'$R/current/Zolvex-linux/cli/zolvex' mcp serve" "$T/body" ||
  fail "setup does not name the installed zolvex through current: $(cat "$T/body")"
[ "$(api GET /agent-clients)" = 200 ] || fail "listing clients: $(cat "$T/body")"
grep -q "ln -sf '$R/current/Zolvex-linux/cli/zolvex' ~/.local/bin/zolvex" "$T/body" ||
  fail "the suggested link does not go through current: $(cat "$T/body")"
if grep -q "$R/versions" "$T/body"; then fail "a version folder handed out: $(cat "$T/body")"; fi
if [ -d "$src/plugin-packages" ]; then
  if grep -q '未找到官方插件目录' "$T/err"; then fail "official plug-in folder not found"; fi
else
  grep -q '未找到官方插件目录' "$T/err" || fail "a missing plug-in folder went unreported"
fi
exec 3>&-
wait "$PID" || fail "the installed program exited $?"
PID=

versions() { (cd "$R/versions" && ls -a | grep -v '^\.\.\{0,1\}$' | sort | tr '\n' ' '); }

# The same tree again installs nothing: no copy of the version, nothing
# removed, and it says so.
bash "$src/scripts/install-product" "$build" >"$T/printed" 2>"$T/said" || fail "the same install again"
printf '%s\n' "$R/current/Zolvex-linux/Zolvex" unchanged >"$T/want"
cmp -s "$T/printed" "$T/want" || fail "printed for the same tree: $(cat "$T/printed")"
grep -qx "Zolvex $version 已是当前版本，这次构建的程序与它相同：没有安装新的版本。" "$T/said" ||
  fail "no word that nothing was installed: $(cat "$T/said")"
[ "$(readlink "$R/current")" = "versions/$version" ] || fail "current after the same tree: $(readlink "$R/current")"
[ "$(versions)" = "$version " ] || fail "versions after the same tree: $(versions)"
if ls -a "$R/versions" | grep -q '^\.installing'; then fail "an install folder was left"; fi

# A second install once a byte differs: a new version folder, "current" on
# it, the first kept whole, the links unchanged.
printf 'x' >>"$B/cli/zolvex-standalone"
bash "$src/scripts/install-product" "$build" >/dev/null || fail "second install"
[ "$(readlink "$R/current")" = "versions/$version-2" ] || fail "second current: $(readlink "$R/current")"
[ -x "$B/Zolvex" ] && [ -x "$B/cli/zolvex" ] || fail "the first version went away"
[ -x "$R/versions/$version-2/Zolvex-linux/Zolvex" ] || fail "no second version"
[ "$("$HOME/.local/bin/zolvex" version)" = "$version" ] || fail "zolvex after the second install"
if ls -a "$R/versions" | grep -q '^\.installing'; then fail "an install folder was left"; fi
if ls -a "$R" | grep -q '^\.current'; then fail "a link was left"; fi

# The first version running (it is older than the one before "current"):
# it stays through two more installs, the version between goes. Each
# install differs from the current version by one thing: a file's mode,
# a file more.
mkfifo "$T/in2"
"$B/Zolvex" --harness-runtime --data-dir "$T/W2" <"$T/in2" >/dev/null 2>"$T/err2" &
PID=$!
exec 3>"$T/in2"
i=0
until [ "$(readlink "/proc/$PID/exe" 2>/dev/null)" = "$(cd "$B" && pwd -P)/Zolvex" ]; do
  i=$((i + 1))
  [ "$i" -le 300 ] || fail "the first version did not start"
  sleep 0.1
done
chmod 0700 "$R/current/Zolvex-linux/agent-host/server.mjs"
bash "$src/scripts/install-product" "$build" >"$T/printed" 2>"$T/said" || fail "third install"
grep -qx "Zolvex $version 正在运行：新版本 $version-3 已安装，重新启动 Zolvex 后生效。" "$T/said" ||
  fail "no word that a restart brings the new version: $(cat "$T/said")"
# The program's path, then the version still running, for setup.
printf '%s\n' "$R/current/Zolvex-linux/Zolvex" "running $version" >"$T/want"
cmp -s "$T/printed" "$T/want" || fail "printed beside a running program: $(cat "$T/printed")"
: >"$R/current/Zolvex-linux/plugin-packages/left-over"
bash "$src/scripts/install-product" "$build" >/dev/null || fail "fourth install"
[ "$(versions)" = "$(printf '%s\n' "$version" "$version-3" "$version-4" | sort | tr '\n' ' ')" ] ||
  fail "versions with the first running: $(versions)"
kill -0 "$PID" 2>/dev/null || fail "the running version ended"
exec 3>&-
wait "$PID" || fail "the first version exited $?"
PID=
printf 'x' >>"$R/current/Zolvex-linux/cli/zolvex-standalone"
bash "$src/scripts/install-product" "$build" >/dev/null || fail "fifth install"
now=$(readlink "$R/current")
now=${now#versions/}
[ "$now" != "$version-4" ] && [ -x "$R/versions/$now/Zolvex-linux/Zolvex" ] || fail "fifth current: $now"
[ "$(versions)" = "$(printf '%s\n' "$version-4" "$now" | sort | tr '\n' ' ')" ] ||
  fail "versions after the fifth install: $(versions)"
[ "$("$HOME/.local/bin/zolvex" version)" = "$version" ] || fail "zolvex after the fifth install"
echo ok
