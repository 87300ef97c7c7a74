/*
 * Answers both directions of lookup by scanning one small constant table from the top, so the
 * order of its rows decides which extension a type gets. Input is normalized first: extensions to
 * lower case with a dot, types to lower case without parameters or outer blanks. Aliases sit in a
 * table of their own that only StandardMediaType reads, so a caller holding an alias must pass it
 * through there before asking for an extension.
 */
#include "base/kernel/media_types.h"

#include <array>

#include "base/kernel/text.h"

namespace zolvex {
namespace {

// Types in byte order; within a type, the extension files are named with
// comes first. Ogg audio and AAC take their registered names and their own
// extensions, so a file keeps one type whichever way it is named or read.
constexpr std::array<MediaTypeEntry, 45> kTable{{
    {"application/json", ".json"}, {"application/pdf", ".pdf"},  {"application/x-subrip", ".srt"},
    {"application/zip", ".zip"},   {"audio/aac", ".aac"},        {"audio/aiff", ".aiff"},
    {"audio/aiff", ".aif"},        {"audio/flac", ".flac"},      {"audio/mp4", ".m4a"},
    {"audio/mpeg", ".mp3"},        {"audio/ogg", ".ogg"},        {"audio/ogg", ".oga"},
    {"audio/opus", ".opus"},       {"audio/wav", ".wav"},        {"audio/webm", ".weba"},
    {"font/woff", ".woff"},        {"font/woff2", ".woff2"},     {"image/avif", ".avif"},
    {"image/bmp", ".bmp"},         {"image/gif", ".gif"},        {"image/heic", ".heic"},
    {"image/heif", ".heif"},       {"image/jpeg", ".jpg"},       {"image/jpeg", ".jpeg"},
    {"image/png", ".png"},         {"image/svg+xml", ".svg"},    {"image/tiff", ".tiff"},
    {"image/tiff", ".tif"},        {"image/webp", ".webp"},      {"image/x-icon", ".ico"},
    {"text/css", ".css"},          {"text/csv", ".csv"},         {"text/html", ".html"},
    {"text/html", ".htm"},         {"text/javascript", ".js"},   {"text/markdown", ".md"},
    {"text/plain", ".txt"},        {"video/3gpp", ".3gp"},       {"video/mp4", ".mp4"},
    {"video/ogg", ".ogv"},         {"video/quicktime", ".mov"},  {"video/webm", ".webm"},
    {"video/x-m4v", ".m4v"},       {"video/x-matroska", ".mkv"}, {"video/x-msvideo", ".avi"},
}};

// Each alias points straight at a type in kTable and never at another alias, so one lookup is
// enough.
constexpr std::array<MediaTypeAlias, 5> kAliases{{
    {"audio/mp3", "audio/mpeg"},
    {"audio/wave", "audio/wav"},
    {"audio/x-m4a", "audio/mp4"},
    {"audio/x-wav", "audio/wav"},
    {"image/jpg", "image/jpeg"},
}};

// Cuts at the first ';' and then trims, so blanks before the ';' go too: " Audio/OGG ; q=1" gives
// "audio/ogg". Without a ';', find returns npos and substr keeps the whole text.
std::string BareType(std::string_view type) {
  return ToLowerAscii(Trim(type.substr(0, type.find(';'))));
}

}  // namespace

std::span<const MediaTypeEntry> MediaTypeTable() { return kTable; }
std::span<const MediaTypeAlias> MediaTypeAliases() { return kAliases; }

std::string MediaTypeOfExtension(std::string_view extension) {
  std::string ext = ToLowerAscii(extension);
  // "PNG" becomes ".png". An empty extension becomes "." and matches no row.
  if (!ext.starts_with('.')) ext.insert(ext.begin(), '.');
  for (const MediaTypeEntry& e : kTable) {
    if (e.extension == ext) return std::string(e.type);
  }
  return {};
}

std::string ExtensionOfMediaType(std::string_view type) {
  const std::string bare = BareType(type);
  for (const MediaTypeEntry& e : kTable) {
    // The first row of a type wins: "image/tiff" gives ".tiff", never ".tif".
    if (e.type == bare) return std::string(e.extension);
  }
  return {};
}

std::string StandardMediaType(std::string_view type) {
  std::string bare = BareType(type);
  for (const MediaTypeAlias& a : kAliases) {
    if (a.alias == bare) return std::string(a.type);
  }
  return bare;
}

}  // namespace zolvex
