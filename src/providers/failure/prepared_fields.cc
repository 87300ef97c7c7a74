/*
 * Derives values from one reply's fields on demand. An unset optional or a null pointer means not
 * asked yet, so an empty or false result is kept too. Getters call the ones they depend on, so
 * callers may ask in any order.
 */
#include "providers/failure/prepared_fields.h"

#include <utility>

#include "providers/failure/rules.h"

namespace zolvex::failure {

PreparedFields::PreparedFields(const ProviderFields& fields, CodeBook& book,
                               const FoldedText* message)
    : p_(fields), book_(book), message_(message) {}

bool PreparedFields::authoritative() {
  if (!authoritative_) {
    authoritative_ = false;
    // All three facts are fetched before the loop starts; the pointers hold because the book keeps
    // its entries.
    for (const CodeFacts* c : {&code(), &status(), &type()}) {
      if (c->category && !c->generic) {
        authoritative_ = true;
        break;
      }
    }
  }
  return *authoritative_;
}

const std::string& PreparedFields::sanitized_code() {
  if (!sanitized_code_) sanitized_code_ = SanitizeProviderCode(p_.code, code());
  return *sanitized_code_;
}

const FoldedText& PreparedFields::message() {
  // Null means the caller passed no folded message, so one is made here.
  if (message_ == nullptr) message_ = &own_message_.emplace(p_.message);
  return *message_;
}

const std::string& PreparedFields::sanitized_message() {
  if (!sanitized_message_)
    sanitized_message_ = SanitizeProviderText(message(), &message_untouched_);
  return *sanitized_message_;
}

bool PreparedFields::message_untouched() {
  // Called for its side effect: sanitising is what sets the flag.
  sanitized_message();
  return message_untouched_;
}

const std::string& PreparedFields::message_request_id() {
  if (!message_request_id_) message_request_id_ = RequestIDFromMessage(message());
  return *message_request_id_;
}

const FoldedText& PreparedFields::message_without_prompt() {
  if (without_prompt_ == nullptr) {
    // Removing nothing leaves the text as long as it was.
    std::string stripped = WithoutPrompt(message());
    // Equal length lets the message's own folding be reused.
    if (stripped.size() == p_.message.size()) {
      without_prompt_ = &message();
    } else {
      // Moved into the member first, so the folding is built from a string that lives as long as
      // this object.
      own_without_prompt_ = std::move(stripped);
      without_prompt_ = &own_without_prompt_folded_.emplace(*own_without_prompt_);
    }
  }
  return *without_prompt_;
}

const std::optional<FailureCategory>& PreparedFields::message_category() {
  if (!message_category_) message_category_ = CategoryFromProviderMessage(message());
  return *message_category_;
}

const std::string& PreparedFields::lower_message_and_code() {
  if (!lower_message_and_code_) {
    std::string m(message().lower());
    m += ' ';
    m += code().lower;
    lower_message_and_code_ = std::move(m);
  }
  return *lower_message_and_code_;
}

}  // namespace zolvex::failure
