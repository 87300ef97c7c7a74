// The built-in preset catalogue as compiled into the program: the files of
// the catalogue folder, sorted by name, each byte for byte. The loader takes
// any such list, so tests can hand it folders of their own.
#pragma once

#include <span>
#include <string_view>

namespace zolvex::providerpreset {

struct CatalogFile {
  std::string_view name;
  std::string_view bytes;
  bool folder = false;  // a sub-folder entry; never read
};

// The embedded folder, in ascending name order. Static storage.
std::span<const CatalogFile> EmbeddedCatalogFiles();

}  // namespace zolvex::providerpreset
