// How declared protocols read provider replies: error detection with success
// codes, response strings and media from templates, media references from
// any value, inline data addresses, media addresses found at result paths,
// tool-call arguments and the stable id of a tool call that came without
// one. Shared by the declarative adapter, its event-stream reader and the
// media upload reply.
//
// Pure functions, safe from any thread. Templates that fail to evaluate give
// empty texts or no media here: a reply is read as far as it can be.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"
#include "base/kernel/json.h"
#include "providers/protocol/types.h"
#include "providers/protocol/value.h"

namespace zolvex::protocol {

// A decoded reply as a template value; JSON null is an object without
// members.
zolvex::Result<Value> ReplyValue(const std::optional<json::object>& object);

// Whether the first error path whose value signals an error exists; values
// in `success_codes` and nothing signal none, nor do the texts "", "0",
// "ok", "success", "succeeded", "true" (trimmed, any case) and the number 0.
bool ManifestError(const Value& reply, const std::vector<std::string>& paths,
                   const std::vector<Value>& success_codes);
bool ManifestValueInSuccessCodes(const Value& value, const std::vector<Value>& success_codes);
// Integers in decimal, doubles in shortest plain form, texts trimmed, else "".
std::string ManifestCodeText(const Value& value);

// A template read as one text: the trimmed, non-blank text forms of the
// value (each element of a list) joined; "" on nothing or failure.
std::string ManifestResponseString(const Value& tmpl, const Value& env);
// A template read as media references; none on nothing or failure.
std::vector<MediaReference> ManifestResponseMedia(const Value& tmpl, const Value& env,
                                                  std::string_view default_kind,
                                                  bool force_ephemeral);
std::vector<MediaReference> MediaReferencesFromManifestValue(const Value& value,
                                                             std::string_view default_kind,
                                                             bool force_ephemeral);
// Addresses at one reply path: markdown images or video tags inside a text,
// else the text; the addresses of a list of objects and texts.
std::vector<std::string> MediaPathValues(const Value& reply, std::string_view path);
std::string NormalizeManifestInlineDataURL(std::string_view data, std::string_view kind,
                                           std::string_view format_hint);
std::string ManifestInlineMediaMIME(std::string_view kind, std::string_view format_hint);

// The first value at the plain paths: a non-blank text trimmed, any other
// value but nothing as its canonical JSON text; "" when none.
std::string FirstPathJSONValue(const Value& object, const std::vector<std::string>& paths);
// "call_" and 16 hexadecimal digits of SHA-256(body + "#" + position).
std::string SyntheticAgentToolCallID(std::string_view body, size_t position);

}  // namespace zolvex::protocol
