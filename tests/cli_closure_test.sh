#!/bin/sh
# The command-line program starts for every call an outside agent makes, so
# it must load neither the image stack nor a display library.
# Argument: the zolvex program.
set -eu
if ldd "$1" | grep -Ei 'libvips|libX11|OpenEXR'; then
  echo "zolvex loads a library it must not (above)" >&2
  exit 1
fi
echo ok
