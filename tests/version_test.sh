#!/bin/sh
# The desktop program refuses the command-line program's words (exit 2);
# the command-line program reports its version.
set -e
set +e
"$1" --version 2>/tmp/zolvex-version-test.$$
code=$?
set -e
test "$code" -eq 2
grep -q 'zolvex 命令行程序' /tmp/zolvex-version-test.$$
rm -f /tmp/zolvex-version-test.$$
"$2" version | grep -q '^zolvex [0-9]'
if "$2" no-such-command 2>/dev/null; then exit 1; fi
echo ok
