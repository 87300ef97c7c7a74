// The kind and MIME type of a package file, decided once when its version
// is stored, and which files are shown as text.
#pragma once

#include <string>
#include <string_view>

namespace zolvex::skills {

// "markdown", "code", "text", "image", "audio", "video" or "binary", by
// extension (any case).
std::string SkillFileKind(std::string_view path);
// Markdown by name, then the table by extension, then content sniffing.
std::string SkillFileMime(std::string_view path, std::string_view bytes);
bool IsPreviewText(std::string_view mime_type, std::string_view path);

}  // namespace zolvex::skills
