// Removes the user's paths, addresses and file names from tool output
// before it is shown or logged: literal paths the caller knows first, then
// patterns for addresses, quoted paths, media paths, Windows and Unix paths
// and media file names. White space is collapsed and the text is cut to 240
// characters.
//
// Pure and safe from any thread; the patterns are compiled once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zolvex::mediatools {

std::string RedactDiagnosticText(std::string_view text, const std::vector<std::string>& paths);

// Lexical clean of a "/" path: repeated separators, "." elements and
// ".." elements resolved ("" gives ".").
std::string CleanPath(std::string_view path);

}  // namespace zolvex::mediatools
