#!/bin/sh
# The desktop program refuses the command-line program's words and bad
# skill links (exit 2) and runs no update helper without its request file
# (exit 1); the command-line program reports its version and commit.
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
"$2" version | grep -qx '[0-9][0-9]*\.[0-9][0-9]*\.[0-9][0-9]*\(+[0-9a-f]\{8\}\)\{0,1\}'
if "$2" no-such-command 2>/dev/null; then exit 1; fi
echo ok
