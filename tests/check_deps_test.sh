#!/bin/sh
# The dependency check refuses what it is there to refuse: each case plants
# one fault in a copy of what the check reads and expects its line.
# Argument: the source tree.
set -eu
tree=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fresh() {
  rm -rf "$work/t"
  mkdir -p "$work/t/scripts" "$work/t/docs"
  cp "$tree/scripts/check-deps" "$work/t/scripts/"
  cp "$tree/docs/ARCHITECTURE.md" "$work/t/docs/"
  cp -r "$tree/src" "$tree/apps" "$work/t/"
}

expect_refused() {  # what the planted fault must make the check say
  if out=$(python3 "$work/t/scripts/check-deps"); then
    echo "check-deps accepted: $1" >&2
    exit 1
  fi
  if ! echo "$out" | grep -qF "$1"; then
    echo "check-deps refused, but not with: $1" >&2
    echo "$out" >&2
    exit 1
  fi
}

fresh
python3 "$work/t/scripts/check-deps" >/dev/null

# The command-line program linking the canvas (and the store under it).
sed -i 's/target_link_libraries(zolvex PRIVATE zolvex_cli/target_link_libraries(zolvex PRIVATE zolvex_canvas zolvex_cli/' \
  "$work/t/apps/zolvex/CMakeLists.txt"
expect_refused "apps/zolvex: links canvas"

# One more public member of the application object.
fresh
python3 - "$work/t/src/app/service.h" <<'PY'
import re, sys
p = sys.argv[1]
s = open(p).read()
m = re.search(r"^class Service \{\n public:\n", s, re.M)
s = s[:m.end()] + "  void PlantedMember();\n" + s[m.end():]
open(p, "w").write(s)
PY
expect_refused "app::Service has"
echo ok
