#!/bin/sh
# The command-line program starts for every call an outside agent makes, so
# it must load neither the image stack nor a display library, and the
# workspace commands none of the libraries that only the commands needing
# no workspace use (the market's HTTP client, archives, the plug-in
# engine's text and database libraries): those commands are the standalone
# program beside it, which it runs for them.
# Arguments: the zolvex program, the standalone program.
set -eu
for p in "$1" "$2"; do
  if ldd "$p" | grep -Ei 'libvips|libX11|OpenEXR'; then
    echo "$p loads a library it must not (above)" >&2
    exit 1
  fi
done
if ldd "$1" | grep -Ei 'libcurl|libarchive|libsqlite3|libicu|libyaml-cpp'; then
  echo "zolvex loads a library only the standalone commands need (above)" >&2
  exit 1
fi
# The standalone commands still answer through zolvex.
"$1" skills help | grep -q '^zolvex skills'
echo ok
