// The provider fields of one reply read once for all the rules of a
// classification: what the rules derive from the fields (the facts of each
// code, the message folded, sanitised and without its prompt echoes, the
// category it states, the request id written in it) is worked out on first
// use and kept for the rest of the classification. Stands on the prepared
// text and its code book (prepared.h), the provider text readers
// (provider_text.h) and the message rules (rules.h).
//
// A classification builds these on its own stack and drops them when it
// returns; they are never shared between threads. Internal to the failure
// package.
#pragma once

#include <optional>
#include <string>

#include "providers/failure/failure.h"
#include "providers/failure/patterns.h"
#include "providers/failure/prepared.h"
#include "providers/failure/provider_codes.h"
#include "providers/failure/provider_text.h"

namespace zolvex::failure {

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
  // Whether sanitising left the message untouched (see
  // SanitizeProviderText in provider_text.h).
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
