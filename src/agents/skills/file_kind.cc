/*
 * Sorts package files by extension and reads their bytes only as a last resort for the MIME type.
 * Kind and MIME type are worked out separately, and the preview rule combines them: the type
 * decides first, then the kind.
 */
#include "agents/skills/file_kind.h"

#include "base/kernel/media_types.h"
#include "base/kernel/mime_sniff.h"
#include "base/kernel/text.h"

namespace zolvex::skills {

namespace {

// The lower-case text from the last "." of the last segment, "" without.
std::string ExtensionOf(std::string_view path) {
  // The folder part is cut off first, so a dot in a folder name does not count: "v1.2/README" has
  // no extension.
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string() : ToLowerAscii(last.substr(dot));
}

bool OneOf(std::string_view ext, std::initializer_list<std::string_view> list) {
  for (std::string_view e : list) {
    if (ext == e) return true;
  }
  return false;
}

}  // namespace

std::string SkillFileKind(std::string_view path) {
  const std::string ext = ExtensionOf(path);
  if (OneOf(ext, {".md", ".mdx"})) return "markdown";
  if (OneOf(ext, {".py", ".sh", ".ts", ".go", ".js", ".jsx", ".tsx", ".css", ".html", ".json",
                  ".yml", ".yaml", ".toml"})) {
    return "code";
  }
  if (OneOf(ext, {".txt", ".csv"})) return "text";
  if (OneOf(ext, {".png", ".jpg", ".jpeg", ".gif", ".svg", ".webp"})) return "image";
  if (OneOf(ext, {".mp3", ".wav", ".ogg", ".m4a"})) return "audio";
  if (OneOf(ext, {".mp4", ".mov", ".webm"})) return "video";
  return "binary";
}

std::string SkillFileMime(std::string_view path, std::string_view bytes) {
  // Tested before the table, so Markdown has the same type whatever the table or the content says.
  if (path == "SKILL.md" || ToLowerAscii(path).ends_with(".md")) {
    return "text/markdown; charset=utf-8";
  }
  const std::string ext = ExtensionOf(path);
  if (!ext.empty()) {
    std::string type = MediaTypeOfExtension(ext);
    if (!type.empty()) return type;
  }
  // Looks at the first 512 bytes at most; substr accepts shorter and empty content.
  return DetectContentType(bytes.substr(0, 512));
}

bool IsPreviewText(std::string_view mime_type, std::string_view path) {
  if (mime_type.starts_with("text/")) return true;
  // A substring test, so "application/ld+json" passes as well.
  if (mime_type.find("json") != std::string_view::npos ||
      mime_type.find("yaml") != std::string_view::npos ||
      mime_type.find("toml") != std::string_view::npos) {
    return true;
  }
  // Source files preview even under a type that does not look like text. An ".svg" typed
  // "image/svg+xml" does not, as its kind is "image".
  return SkillFileKind(path) == "code";
}

}  // namespace zolvex::skills
