// The program's one table of media types and file extensions, both ways:
// the type a file name's extension stands for, and the extension a file of
// a type is named with. Fixed in code, so that names, keys and answers
// never depend on what the machine has installed; every package that names
// a file or types one by its name reads this table, and a new type or
// extension is added here. Pure; safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace zolvex {

// One extension of a registered media type. A type may have several
// extensions; its first row names files of that type.
struct MediaTypeEntry {
  std::string_view type;       // lower case, without parameters
  std::string_view extension;  // lower case, with its dot
};

// Another name that clients and providers write for a registered type.
struct MediaTypeAlias {
  std::string_view alias;
  std::string_view type;
};

// Every row, grouped by type.
std::span<const MediaTypeEntry> MediaTypeTable();
std::span<const MediaTypeAlias> MediaTypeAliases();

// The type of an extension, with or without its dot, in any case ("PNG",
// ".png"); "" for one the table does not hold.
std::string MediaTypeOfExtension(std::string_view extension);

// The extension, with its dot, that files of a registered type are named
// with; parameters, blanks and case do not matter ("Audio/OGG; codecs=x"
// gives ".ogg"). "" for a type the table does not hold, aliases included.
std::string ExtensionOfMediaType(std::string_view type);

// The registered name of a type: an alias gives its type ("image/jpg" is
// "image/jpeg"); any other type is given back lower-cased and trimmed,
// without parameters.
std::string StandardMediaType(std::string_view type);

}  // namespace zolvex
