#!/bin/sh
# Both programs start and report their version.
set -e
"$1" --version | grep -q '^Zolvex [0-9]'
"$2" version | grep -q '^zolvex [0-9]'
if "$2" no-such-command 2>/dev/null; then exit 1; fi
echo ok
