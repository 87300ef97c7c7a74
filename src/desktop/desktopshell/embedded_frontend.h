// The web front end's files as linked into the program: the build turns
// the bundle into an assembler listing (one .incbin per file) and a table
// naming each file's bytes. Read-only data, safe from any thread.
#pragma once

#include <span>

namespace zolvex::desktopshell {

struct EmbeddedFile {
  const char* name;  // path inside the bundle, "index.html", "assets/x.js"
  const char* begin;
  const char* end;
};

// Defined by the generated table.
std::span<const EmbeddedFile> EmbeddedFrontendFiles();

}  // namespace zolvex::desktopshell
