#!/bin/sh
# The window toolkit is loaded only for a window: a start refused by its
# arguments maps neither GTK nor WebKitGTK, and a start that would show a
# window loads the window module (every symbol bound at once) and, without
# a display, stops there with the display's message. Run as
#   sh window_module_test.sh Zolvex [toolkit-at-start]
# where the second word says the build maps the toolkit at start anyway
# (the sanitizer build), so only the module's load is checked.
set -eu
Z="$1"
AT_START="${2:-}"
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
export HOME="$T/home" XDG_RUNTIME_DIR="$T/run" ZOLVEX_NO_ERROR_DIALOG=1
unset DISPLAY WAYLAND_DISPLAY DIDODO_RIVEDIV_OZOD_AVI XDG_DATA_HOME || true
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

rc=0
LD_DEBUG=files "$Z" --version >"$T/out" 2>"$T/err" || rc=$?
test "$rc" = 2
if grep -q zolvex-window "$T/err" ||
  { [ -z "$AT_START" ] && grep -Eq 'libgtk-3|libwebkit2gtk' "$T/err"; }; then
  grep -E 'libgtk-3|libwebkit2gtk|zolvex-window' "$T/err" | head -3
  exit 1
fi

rc=0
"$Z" --data-dir "$T/W" >"$T/out" 2>"$T/err" || rc=$?
test "$rc" = 1
if grep -q '无法加载窗口模块' "$T/err"; then cat "$T/err"; exit 1; fi
grep -q '无法连接图形显示' "$T/err" || { cat "$T/err"; exit 1; }
echo ok
