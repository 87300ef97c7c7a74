// Dotted paths into template values and provider replies, the readers of
// reply texts at lists of such paths, and the check of inline image data in
// a result. Pure functions, safe from any thread; DetectInlineImageMIME
// changes only the result it is given.
//
// A path is dot-separated object keys and list positions: "choices.0.text".
// Keys match exactly; a position is a decimal integer within the list.
// There are no wildcards (the text readers add "*"), no positions from the
// end and no escape for a "." inside a key.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"
#include "providers/protocol/types.h"
#include "providers/protocol/value.h"

namespace zolvex::protocol {

// The value at the path, or nothing. A path blank after trimming gives the
// root; leading and trailing "." are dropped.
Value ManifestPathValue(const Value& root, std::string_view path);

// The first non-blank text found at the paths, tried in order, trimmed; ""
// when none. A path with "*" joins the texts of every element it reaches.
std::string FirstPathValue(const Value& reply, const std::vector<std::string>& paths);

// The non-blank texts reached by the segments, "*" fanning out over a list.
std::vector<std::string> ManifestTextPathValues(const Value& value,
                                                const std::vector<std::string>& segments);

// Types every image of the result that carries a data URL by its bytes
// (PNG, JPEG or WebP only) and rewrites the data URL with that type. Images
// before a failing one keep their changes. A null result passes.
zolvex::Status DetectInlineImageMIME(protocol::Result* result);

// The pieces of text between separators (an empty text gives one piece).
std::vector<std::string_view> SplitText(std::string_view text, std::string_view sep);

}  // namespace zolvex::protocol
