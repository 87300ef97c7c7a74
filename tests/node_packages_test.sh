#!/bin/sh
# scripts/node-packages as a fresh machine runs it: on a copy of the agent
# host's package files, with a fresh HOME and no npm setting of the user's
# (no ~/.npmrc, no npm_config_* variable; only the package cache is
# pointed at the one already filled, as a reachable registry would serve
# it), the SQLite binding is built from source against the system's Node
# headers and loads, Node's own header download is never asked for, and a
# second run installs nothing.
set -eu
src=$1
if [ ! -f /usr/include/node/node.h ]; then
  echo "skipped: the system's Node.js installed no headers"
  exit 77
fi
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
fail() {
  echo "FAIL: $*" >&2
  [ ! -f "$T/out" ] || tail -n 30 "$T/out" >&2
  exit 1
}
cache=$(npm config get cache)
mkdir -p "$T/home" "$T/agent-host"
cp "$src/agent-host/package.json" "$src/agent-host/package-lock.json" "$T/agent-host/"
# Built from source wherever a prebuilt binary could be fetched, so that
# the headers are needed here too; without optimisation, since what is
# tested is that it builds against them and loads (SQLite's one large
# source optimised is most of this test's time).
run() {
  env -i PATH="$PATH" HOME="$T/home" TMPDIR="${TMPDIR:-/tmp}" npm_config_cache="$cache" \
    npm_config_build_from_source=true CFLAGS=-O0 CXXFLAGS=-O0 \
    bash "$src/scripts/node-packages" "$T/agent-host" >"$T/out" 2>&1
}
run || fail "node-packages with a fresh home"
[ ! -e "$T/home/.cache/node-gyp" ] || fail "Node's headers were downloaded: $(ls "$T/home/.cache/node-gyp")"
[ -f "$T/agent-host/node_modules/better-sqlite3/build/Release/better_sqlite3.node" ] ||
  fail "no SQLite binding built"
(cd "$T/agent-host" && node -e '
const db = new (require("better-sqlite3"))(":memory:");
process.exit(db.prepare("select 41 + 1 as n").get().n === 42 ? 0 : 1);') ||
  fail "the SQLite binding does not load"
run || fail "node-packages again"
grep -q 'packages as locked, nothing to install' "$T/out" || fail "the second run installed again"
echo ok
