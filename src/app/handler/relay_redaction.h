// Masking of the caller's key in what the custom relay forwards. A key is
// looked for by the value a reader of the answer would decode, not by the
// bytes alone: inside a JSON string literal the escapes are decoded first
// (so "\u0073k-…" is the key and "\\u0073k-…" is a backslash before a
// spelling of it), and a match is replaced only by whole characters of the
// literal, so the answer stays valid JSON whatever the spelling. What a
// decoded value holds is searched for every spelling JSON allows (literal,
// "\u" escapes in either case, the short escapes), which also catches a
// key inside a JSON text carried as a string. Outside string literals the
// bytes are searched for the same spellings as they stand.
//
// A redactor belongs to one answer and one thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zolvex::handler {

inline constexpr char kRelayRedacted[] = "[REDACTED]";

// Masks secrets in a stream that arrives in pieces (event streams whose
// lines carry JSON): a key split between two pieces is masked too. What is
// held back is only a tail that the next piece could still complete into a
// spelling, or an escape the piece cut in two. Whether the stream is inside
// a string literal is carried from one piece to the next; a line end
// closes a literal, as no valid JSON string holds one.
class RelayStreamRedactor {
 public:
  explicit RelayStreamRedactor(std::vector<std::string> secrets);
  // The bytes that may be released now.
  std::string Push(std::string_view chunk, bool final);

 private:
  std::vector<std::string> secrets_;
  std::string pending_;
  bool in_string_ = false;
};

// `text` with every spelling of each secret replaced by kRelayRedacted.
std::string MaskSecrets(std::string text, const std::vector<std::string>& secrets);

// The same for a text known to be one valid JSON document, which stays
// valid: a key found outside string literals (say in a number) takes its
// whole token's place as the string "[REDACTED]".
std::string MaskSecretsInJson(std::string text, const std::vector<std::string>& secrets);

}  // namespace zolvex::handler
