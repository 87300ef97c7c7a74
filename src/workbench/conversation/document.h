// The creation assistant's conversation documents as the workspace stores
// them. The page saves a conversation whole as one JSON object; every save
// passes NormalizeDocument, which refuses credentials anywhere in the
// document, drops temporary "blob:" and "data:" media where a storage
// reference can restore them (and refuses them where none can), checks the
// ids, role, mode and task lists, and writes the canonical stored form:
// compact JSON with the members of every object in byte order, so the same
// content always gives the same bytes and DocumentHash recognises a repeated
// save.
//
// Every failure of this package is an Error value carrying a
// conversation::Error (status, reason, message); the HTTP layer maps it to
// the application error.
//
// Pure functions over their arguments; the id pattern and the key tables are
// built once and only read afterwards, so every function is safe from any
// thread.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/kernel/error.h"

namespace zolvex::conversation {

// The failure record of the conversation package, carried as the detail of
// a zolvex::Error (find it with As<conversation::Error>()).
struct Error {
  int status = 400;
  std::string reason;
  std::string message;

  // The message, or the reason when the message is blank.
  std::string Text() const;
  zolvex::Error ToError() const;
};

inline std::unexpected<zolvex::Error> Fail(const Error& e) { return zolvex::Fail(e.ToError()); }
// 400 "invalid_argument" with the message.
Error InvalidArgument(std::string message);

inline constexpr size_t kMaxBodyBytes = 8 * 1024 * 1024;
inline constexpr size_t kMaxStoredBytes = 4 * 1024 * 1024;
inline constexpr size_t kMaxTitleChars = 120;
inline constexpr char kDefaultTitle[] = "新创作";

struct Normalized {
  std::string id;
  std::string stored;  // the canonical stored form
};

// The conversation id and the stored form of a saved body. `path_id` is the
// id the client saved under; when not blank it must equal the document's.
Result<Normalized> NormalizeDocument(std::string_view path_id, std::string_view body);

// SHA-256 of the bytes as 64 lower-case hexadecimal characters.
std::string DocumentHash(std::string_view bytes);

// The stored form of a document tree: compact, keys in byte order at every
// depth, shortest round-trip numbers.
std::string StoredForm(const boost::json::value& document);

// The trimmed id, or the refusal named after `label` ("对话", "画布",
// "消息", "任务"). `value` is null when the member is absent.
Result<std::string> RequiredID(const boost::json::value* value, std::string_view label);
// The same for a text that is already a string.
Result<std::string> RequiredIDText(std::string_view text, std::string_view label);

// A string that, trimmed and lower-cased, begins with "data:" or "blob:".
bool IsTempMediaBlob(std::string_view text);

}  // namespace zolvex::conversation
