#!/bin/sh
# The desktop program refuses the command-line program's words and bad
# skill links (exit 2) and runs no update helper without its request file
# (exit 1); the command-line program reports its version and commit, and
# the build stamp tells a modified checkout.
set -e
set +e
"$1" --version 2>/tmp/zolvex-version-test.$$
code=$?
set -e
test "$code" -eq 2
grep -q 'zolvex 命令行程序' /tmp/zolvex-version-test.$$
rm -f /tmp/zolvex-version-test.$$
# The update helper comes first; without its request file it fails with a
# dated fatal line. A skill link that does not name a skill and a release
# is refused before anything starts.
set +e
"$1" --data-dir /nowhere --zolvex-update-helper 2>/tmp/zolvex-version-test.$$
code=$?
set -e
test "$code" -eq 1
grep -q '^[0-9]\{4\}/[0-9][0-9]/[0-9][0-9] .*缺少更新请求文件' /tmp/zolvex-version-test.$$
set +e
"$1" "zolvex://skills/install?id=-x&version=r1" 2>/tmp/zolvex-version-test.$$
code=$?
set -e
test "$code" -eq 2
grep -qx '技能链接必须指定有效的技能和版本' /tmp/zolvex-version-test.$$
rm -f /tmp/zolvex-version-test.$$
# The version of the build, and the commit it was built from when known.
"$2" version | grep -qx '[0-9][0-9]*\.[0-9][0-9]*\.[0-9][0-9]*\(+[0-9a-f]\{8\}\(\.dirty\)\{0,1\}\)\{0,1\}'
if "$2" no-such-command 2>/dev/null; then exit 1; fi
# The build's stamp marks a checkout whose tracked files differ from its
# commit, and only such a checkout: a clean one, one with an untracked file,
# one with a changed file and one with a staged change.
SRC=$3
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
git init -q "$T/src"
echo a >"$T/src/f"
git -C "$T/src" add f
git -C "$T/src" -c user.name=t -c user.email=t@t commit -qm one
stamp() {
  cmake -DSOURCE_DIR="$T/src" -DOUTPUT="$T/stamp.cc" -DVERSION=0.1.0 -P "$SRC/cmake/buildinfo_stamp.cmake"
  grep -q 'kStampedCommit\[\] = "[0-9a-f]\{40\}"' "$T/stamp.cc"
  grep -q "kStampedModified\[\] = \"$1\"" "$T/stamp.cc" || { echo "stamp after $2: $(cat "$T/stamp.cc")" >&2; exit 1; }
}
stamp "" clean
echo new >"$T/src/untracked"
stamp "" "an untracked file"
echo b >"$T/src/f"
stamp dirty "a change"
git -C "$T/src" add f
stamp dirty "a staged change"
echo ok
