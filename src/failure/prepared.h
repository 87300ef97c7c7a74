// One failure text read once for all the rules of a classification. About
// forty rules look at the same body, its provider fields and its message;
// each used to trim, copy, lower-case, sanitise and search them again. Here
// the body is trimmed and folded once, its fields are extracted once, and
// what the rules derive from the fields (the facts of each code, the
// message folded, sanitised and without its prompt echoes, the category it
// states, the request id written in it) is worked out on first use and
// kept for the rest of the classification.
//
// A classification builds these on its own stack and drops them when it
// returns; they are never shared between threads. Internal to the failure
// package.
#pragma once

#include <cstddef>
#include <forward_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "failure/failure.h"
#include "failure/patterns.h"
#include "failure/provider_text.h"

namespace zolvex::failure {

// What the rules ask of one provider code.
struct CodeFacts {
  std::string lower;                        // ToLowerAscii
  bool listed = false;                      // NormalizeCode is in the code table
  std::optional<FailureCategory> category;  // CategoryFromProviderCode({code})
  bool generic = false;                     // GenericProviderCode
  bool generic_vod = false;                 // GenericVODCode
  bool non_authoritative = false;           // NonAuthoritativeInvalidParamsCode
  bool names_category = false;              // IsCategory(NormalizeCode)
};
CodeFacts FactsOfCode(std::string_view code);

// The facts of every code one classification meets: a body's code, type
// and status are asked about at each level of its object and by several
// rules, and are usually the same few strings. A provider's replies keep
// coming with the same codes too, so the facts of short codes are shared
// with the thread's later classifications (see prepared.cc).
class CodeBook {
 public:
  CodeBook() = default;
  CodeBook(const CodeBook&) = delete;
  CodeBook& operator=(const CodeBook&) = delete;

  // Stays valid as long as the book.
  const CodeFacts& Of(std::string_view code);

  using Entry = std::pair<std::string, CodeFacts>;

 private:
  // A classification meets a few codes; more than these go in a list.
  static constexpr size_t kInline = 8;
  std::shared_ptr<const Entry> inline_[kInline];
  size_t used_ = 0;
  std::forward_list<std::shared_ptr<const Entry>> more_;
};

// A failure text trimmed and folded once.
class PreparedText {
 public:
  // `raw` must outlive this.
  explicit PreparedText(std::string_view raw);
  PreparedText(const PreparedText&) = delete;
  PreparedText& operator=(const PreparedText&) = delete;

  std::string_view raw() const { return raw_; }
  std::string_view text() const { return text_; }  // Trim(raw)
  const FoldedText& folded() const { return folded_; }
  // The gateway's "(request id: …)" suffix at the end of the text: the
  // pattern's groups, or null when there is none. Searched for once.
  const Groups* gateway_suffix() const;

 private:
  std::string_view raw_;
  std::string_view text_;
  FoldedText folded_;
  mutable std::optional<Groups> gateway_suffix_;
  mutable bool gateway_searched_ = false;
};

// ExtractProviderFields of the prepared text, its codes looked up in `book`.
ProviderFields ExtractProviderFields(const PreparedText& text, CodeBook& book);

// SanitizeProviderCode of a code whose facts are known.
std::string SanitizeProviderCode(std::string_view code, const CodeFacts& facts);

// The provider text readers over a folded text.
std::string SanitizeProviderText(const FoldedText& text);
// The same, telling in `untouched` whether the text came through the steps
// that remove or hide spans as it was. Each of those steps changes any
// text it matches, so then none of their patterns (address, signed query,
// credential header, secret, prompt echo, local path) matches the text.
std::string SanitizeProviderText(const FoldedText& text, bool* untouched);
std::string RequestIDFromMessage(const FoldedText& message);
int ExtractExplicitHTTPStatus(const FoldedText& text);
bool HasLocalPath(const FoldedText& text);

// The provider fields of one reply (or a plain text as a message alone)
// and what the rules derive from them.
class PreparedFields {
 public:
  // `fields` and `book` must outlive this; `message` is the fields' message
  // folded already, when the caller has it.
  PreparedFields(const ProviderFields& fields, CodeBook& book, const FoldedText* message = nullptr);
  PreparedFields(const PreparedFields&) = delete;
  PreparedFields& operator=(const PreparedFields&) = delete;

  const ProviderFields& fields() const { return p_; }
  const CodeFacts& code() { return book_.Of(p_.code); }
  const CodeFacts& type() { return book_.Of(p_.type); }
  const CodeFacts& status() { return book_.Of(p_.status); }
  // HasAuthoritativeProviderCode.
  bool authoritative();
  // SanitizeProviderCode of the code.
  const std::string& sanitized_code();

  const FoldedText& message();
  // SanitizeProviderText of the message.
  const std::string& sanitized_message();
  // Whether sanitising left the message untouched (see above).
  bool message_untouched();
  // RequestIDFromMessage of the message.
  const std::string& message_request_id();
  // WithoutPrompt of the message, folded.
  const FoldedText& message_without_prompt();
  // CategoryFromProviderMessage of the message.
  const std::optional<FailureCategory>& message_category();
  // ToLowerAscii(message + " " + code).
  const std::string& lower_message_and_code();

 private:
  const ProviderFields& p_;
  CodeBook& book_;
  const FoldedText* message_ = nullptr;
  std::optional<FoldedText> own_message_;
  std::optional<bool> authoritative_;
  std::optional<std::string> sanitized_code_;
  std::optional<std::string> sanitized_message_;
  bool message_untouched_ = false;
  std::optional<std::string> message_request_id_;
  const FoldedText* without_prompt_ = nullptr;
  std::optional<std::string> own_without_prompt_;
  std::optional<FoldedText> own_without_prompt_folded_;
  std::optional<std::optional<FailureCategory>> message_category_;
  std::optional<std::string> lower_message_and_code_;
};

}  // namespace zolvex::failure
