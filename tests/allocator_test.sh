#!/bin/sh
# The desktop program's allocator, read from the running program: a build
# that links jemalloc ("jemalloc") maps it and runs its purging thread
# from the start; a sanitizer build ("system") maps no jemalloc, since
# AddressSanitizer replaces malloc.
set -eu
Z="$1"
WANT="$2"
T=$(mktemp -d)
trap 'exec 3>&- 2>/dev/null || true; kill -9 $PID 2>/dev/null || true; rm -rf "$T"' EXIT
export HOME="$T/home" XDG_RUNTIME_DIR="$T/run"
unset DIDODO_RIVEDIV_OZOD_AVI XDG_DATA_HOME MALLOC_CONF LD_PRELOAD || true

mkfifo "$T/in"
"$Z" --harness-runtime --data-dir "$T/W" <"$T/in" >"$T/out" 2>"$T/err" &
PID=$!
exec 3>"$T/in"
i=0
while [ ! -s "$T/out" ]; do
  i=$((i + 1)); [ $i -le 600 ] || { echo "no configuration line"; cat "$T/err"; exit 1; }
  sleep 0.1
done

if grep -q 'libjemalloc' "/proc/$PID/maps"; then mapped=yes; else mapped=no; fi
purgers=$(cat /proc/$PID/task/*/comm | grep -c '^jemalloc_bg_thd$' || true)
if grep -q '<jemalloc>' "$T/err"; then echo "jemalloc refused a setting:"; grep '<jemalloc>' "$T/err"; exit 1; fi
case "$WANT" in
  jemalloc)
    [ "$mapped" = yes ] || { echo "the program does not map jemalloc"; exit 1; }
    [ "$purgers" -ge 1 ] || { echo "no jemalloc purging thread in the program"; exit 1; }
    ;;
  system)
    [ "$mapped" = no ] || { echo "a sanitizer build maps jemalloc"; exit 1; }
    ;;
  *) echo "usage: allocator_test.sh PROGRAM jemalloc|system"; exit 2 ;;
esac
exec 3>&-
wait $PID
