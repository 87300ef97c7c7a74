#!/bin/sh
# Compiler launcher of the benchmarks in a build that does not link them:
# the compile runs as a check only (parsed, instantiated and diagnosed, no
# code generated), and an empty object stands for it so the build knows it
# is done. Arguments: the compiler and its arguments.
out=
prev=
for arg in "$@"; do
  if [ "$prev" = "-o" ]; then out=$arg; fi
  prev=$arg
done
"$@" -fsyntax-only || exit
: > "$out"
