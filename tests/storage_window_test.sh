#!/bin/sh
# Moving the workspace from the real window under a virtual display, in
# the default layout of a fresh HOME (the data folder is the storage root):
# "更改位置" on the storage page, the folder typed into the native folder
# dialog ("~/..." so that a lost key leaves the choice at HOME, which the
# move refuses as not empty). The program is killed by its own SIGKILL at
# each step of a move (record written, copy under way, copy renamed into
# place, pointer switched): every start after that opens whole data, and no
# half copy stays. The last move switches the pointer; "清理原目录" then
# empties the old folder but for the pointer. Run as
#   xvfb-run -a -s "-screen 0 1366x768x24" sh storage_window_test.sh Zolvex
set -eu
Z="$1"
X="$(dirname "$0")/x_window.py"
T=$(mktemp -d)
PID=
cleanup() {
  if [ -n "$PID" ]; then kill -TERM "$PID" 2>/dev/null || true; fi
  rm -rf "$T"
}
trap cleanup EXIT
export HOME="$T/home" XDG_RUNTIME_DIR="$T/run"
unset DIDODO_RIVEDIV_OZOD_AVI XDG_DATA_HOME || true
export ZOLVEX_NO_ERROR_DIALOG=1
ROOT="$HOME/.local/share/Zolvex"
N=0

# Starts the window on the storage page; waits until the page has read it.
start() {
  N=$((N + 1))
  ZOLVEX_TEST_WINDOW_PAGE=/settings/system "$@" "$Z" >"$T/out$N" 2>"$T/err$N" &
  PID=$!
  i=0
  until grep -q 'window shown' "$T/err$N" && grep -q '"GET /api/resources/storage-usage" 200' "$T/err$N"; do
    i=$((i + 1))
    if [ $i -gt 600 ] || ! kill -0 "$PID" 2>/dev/null; then cat "$T/err$N"; exit 1; fi
    sleep 0.1
  done
  # The page lays out its sections after the first answers.
  sleep 2
}

# "更改位置" (drawn at 238,338 on the 1366x768 screen), the folder typed
# into the dialog, and the program left to stop itself dead at its armed
# point. A loaded machine (the whole suite at once) can lose keys sent to
# the dialog: then the choice is not the folder asked for (the move is
# refused, or the dialog stays open), the program runs on, and the folder
# is chosen again. The workspace is untouched by a refused choice; a move
# that began and failed ends the test.
DIALOG='选择 Zolvex 数据存储文件夹'
move_killed() {
  a=0
  while :; do
    a=$((a + 1))
    python3 "$X" click 238 338
    i=0
    while kill -0 "$PID" 2>/dev/null && [ -z "$(python3 "$X" find "$DIALOG")" ]; do
      i=$((i + 1))
      if [ $i -gt 300 ]; then echo "no folder dialog"; cat "$T/err$N"; exit 1; fi
      # A click the window was not yet taking (just after a dialog closed,
      # on a loaded machine) is lost: press again every 5 s. The dialog is
      # modal, so a press once it is up goes nowhere.
      if [ $((i % 50)) = 0 ]; then python3 "$X" click 238 338; fi
      sleep 0.1
    done
    W=$(python3 "$X" find "$DIALOG")
    if [ -n "$W" ]; then
      # The dialog draws its location field late under load; keys sent
      # before it takes them are lost.
      python3 "$X" focus "$W"
      sleep 2
      python3 "$X" type "~"
      sleep 2
      python3 "$X" type "$1"
      sleep 2
      python3 "$X" key Return
    fi
    # The dialog still open 5 s after Return did not take the keys.
    i=0
    while kill -0 "$PID" 2>/dev/null && [ $i -lt 300 ]; do
      i=$((i + 1))
      if [ $i = 50 ] && [ -n "$(python3 "$X" find "$DIALOG")" ]; then break; fi
      sleep 0.1
    done
    kill -0 "$PID" 2>/dev/null || break
    # A move that began and failed is the program's fault, not the keys'.
    if grep -q '工作区迁移失败\|迁移前工作区未能完整关闭' "$T/err$N"; then
      echo "the move failed"; cat "$T/err$N"; exit 1
    fi
    if [ $a -ge 3 ]; then echo "still running"; cat "$T/err$N"; exit 1; fi
    echo "the folder was not taken; choosing it again" >&2
    # A dialog left open is closed from its title bar, which cancels it.
    i=0
    while W=$(python3 "$X" find "$DIALOG") && [ -n "$W" ]; do
      i=$((i + 1))
      if [ $i -gt 10 ]; then echo "the dialog stays open"; cat "$T/err$N"; exit 1; fi
      python3 "$X" close "$W"
      sleep 1
    done
  done
  rc=0
  wait "$PID" || rc=$?
  PID=
  test "$rc" = 137 || { echo "ended $rc"; cat "$T/err$N"; exit 1; }
}

stop() {
  kill -TERM "$PID"
  wait "$PID"
  PID=
}

# The folder in use and whole: its database reads and checks.
whole() {
  test "$(sqlite3 "$1/vexilane.db" 'PRAGMA integrity_check')" = ok
  test "$(sqlite3 "$1/vexilane.db" 'SELECT COUNT(*) FROM skills')" -gt 0
}
no_half_copy() {
  test -z "$(find "$HOME" -maxdepth 1 -name '.zolvex-migrate-*')"
  test ! -e "$ROOT/storage-move.json"
}

start
stop
whole "$ROOT"
test ! -e "$ROOT/storage-location.json"

# Killed before the switch: the next start opens the default folder.
n=0
for point in storage.move_recorded storage.move_file_copied@2 storage.move_renamed; do
  n=$((n + 1))
  mkdir -p "$HOME/t$n"
  start env ZOLVEX_FAIL_POINT="$point"
  move_killed "/t$n"
  start
  stop
  test ! -e "$ROOT/storage-location.json" || ! grep -q "t$n" "$ROOT/storage-location.json"
  whole "$ROOT"
  no_half_copy
done

# Killed right after the pointer switched: the next start opens the new
# folder, whole, and the move's marks are gone.
mkdir -p "$HOME/moved"
start env ZOLVEX_FAIL_POINT=storage.move_switched
move_killed /moved
grep -q "\"dataDir\":\"$HOME/moved\"" "$ROOT/storage-location.json"
start
whole "$HOME/moved"
no_half_copy
test ! -e "$HOME/moved/.zolvex-move"

# "清理原目录" (beside "更改位置" once the old folder is listed): the old
# folder keeps the pointer and nothing of the workspace.
python3 "$X" click 331 362
i=0
until [ ! -e "$ROOT/vexilane.db" ]; do
  i=$((i + 1))
  if [ $i -gt 300 ]; then echo "not cleaned"; ls -la "$ROOT"; cat "$T/err$N"; exit 1; fi
  sleep 0.1
done
sleep 1
stop
test -z "$(find "$ROOT" -type f ! -name storage-location.json ! -path '*/cache/previews/*')" ||
  { find "$ROOT"; exit 1; }
grep -q "\"dataDir\":\"$HOME/moved\"" "$ROOT/storage-location.json"
! grep -q previousDir "$ROOT/storage-location.json"
whole "$HOME/moved"
echo ok
