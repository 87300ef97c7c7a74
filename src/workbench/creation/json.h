// The JSON helpers every part of assisted creation shares: the hash of a
// value in the canonical form, the check that keeps secrets, inline media
// and signed links out of stored creation records, the text form of a value
// and the reading of a canvas document's node and edge lists.
//
// Pure functions; safe from any thread. The walks do not recurse.
#pragma once

#include <boost/json/value.hpp>
#include <map>
#include <string>
#include <string_view>

#include "base/kernel/error.h"

namespace zolvex::creation {

namespace json = boost::json;

// The largest encoded value a creation record accepts.
inline constexpr size_t kMaxJSONBytes = 1 << 20;

// The compact canonical text of a value: object members sorted by key at
// every depth, shortest round-trip numbers.
std::string CanonicalJSON(const json::value& v);
// 64 lower-case hexadecimal characters of the SHA-256 of the bytes.
std::string HashText(std::string_view text);
// HashText of CanonicalJSON.
std::string Hash(const json::value& v);

// Nothing, or 400 "创作内容超过限制或格式无效" for a value whose encoding
// passes 1 MiB, or 400 "创作记录不能包含密钥、内嵌媒体或临时签名链接" for a
// value holding a secret member, a "data:" string or a signed link.
Status ValidateJSON(const json::value& v);
// The same for a value given as its JSON text (already encoded).
Status ValidateJSONText(std::string_view text);
// True when a member under this key would carry a credential.
bool IsSecretKey(std::string_view key);

// A value's text form, trimmed: a string itself, a number in its shortest
// form, true or false; null or absent is empty.
std::string StringValue(const json::value* v);

// The JSON object the text holds; the decoder's error, or 400
// "画布文档格式无效" for a text holding null.
Result<json::object> ParseDocument(std::string_view text);
// The objects of a list by their ids; 400 when the value is no list, an
// element no object, or an id missing or repeated.
Result<std::map<std::string, const json::object*>> DocumentObjects(const json::value* v);

// The module's refusals.
Error InvalidArgument(std::string message);
Error Conflict(std::string message);
Error Internal(std::string message);

}  // namespace zolvex::creation
