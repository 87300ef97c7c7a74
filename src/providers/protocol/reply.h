// Small pure helpers every adapter shares for reading provider replies and
// handling media references: decoding a reply as a JSON object, the first
// text among candidate keys, the status words of outside providers, and data
// URL parts. Safe from any thread; none changes its input.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"
#include "base/kernel/json.h"
#include "providers/protocol/types.h"

namespace zolvex::protocol {

// A reply body as a JSON object whose numbers are all doubles. JSON null
// gives no object and no error; anything else that is not an object fails
// with "protocol response is not JSON: <reader's text>".
zolvex::Result<std::optional<json::object>> DecodeObject(std::string_view body);

// The first value among `keys`, in order, that is a non-blank text, trimmed;
// "" when none (other kinds are passed over). `object` may be null.
std::string FirstString(const json::object* object, std::initializer_list<std::string_view> keys);

// One of the five Status words for a provider's status word (trimmed, any
// case), or "" when the word is not known.
protocol::Status NormalizeStatus(std::string_view word);

// A copy without entries that are null, an integer <= 0 or a blank text.
// Doubles (0.0 too), booleans, lists and objects stay: only values the
// system wrote itself are integers.
json::object CompactMap(const json::object& object);

// The reference's role trimmed, or `fallback` when that is empty.
std::string MediaRole(const MediaReference& ref, std::string_view fallback);

struct VideoImages {
  std::vector<MediaReference> frames;      // first frames, then last frames
  std::vector<MediaReference> references;  // "reference_image"
  std::vector<MediaReference> others;      // every other role
};
VideoImages SplitVideoImages(const std::vector<MediaReference>& refs);

// Each reference's URL when not blank, else its data URL when not empty;
// references with neither are left out.
std::vector<std::string> MediaValues(const std::vector<MediaReference>& refs);

// The media type of a "data:<type>;..." URL, else "application/octet-stream".
std::string DataMIME(std::string_view text);
// What follows the first "," of a data URL; other text unchanged.
std::string_view DataPayload(std::string_view text);

}  // namespace zolvex::protocol
