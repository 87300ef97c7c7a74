#include "failure/prepared.h"

#include "failure/rules.h"
#include "failure/text_util.h"
#include "kernel/text.h"

namespace zolvex::failure {

namespace {

bool SameCode(const std::string& known, std::string_view code) {
  // Codes, types and statuses mostly differ from their first byte.
  return known.size() == code.size() && known[0] == code[0] && known == code;
}

// The facts of the last codes a thread met, for the books of its later
// classifications. Facts are a pure function of the code, so a kept entry
// never goes stale; a book holds its entries on its own, so one pushed out
// here stays valid for the book that took it. Codes longer than a provider
// code would be are worked out each time and not kept.
class KnownCodes {
 public:
  std::shared_ptr<const CodeBook::Entry> Get(std::string_view code) {
    if (code.size() > kLongestKept) {
      return std::make_shared<const CodeBook::Entry>(std::string(code), FactsOfCode(code));
    }
    for (const auto& e : slots_) {
      if (e != nullptr && SameCode(e->first, code)) return e;
    }
    auto& slot = slots_[next_];
    next_ = (next_ + 1) % kSlots;
    slot = std::make_shared<const CodeBook::Entry>(std::string(code), FactsOfCode(code));
    return slot;
  }

 private:
  static constexpr size_t kSlots = 16;
  static constexpr size_t kLongestKept = 96;
  std::shared_ptr<const CodeBook::Entry> slots_[kSlots];
  size_t next_ = 0;
};

}  // namespace

const CodeFacts& CodeBook::Of(std::string_view code) {
  // Most replies leave a field or two out: the facts of no code are known
  // before any reply comes.
  if (code.empty()) {
    static const CodeFacts kNoCode = FactsOfCode({});
    return kNoCode;
  }
  for (size_t i = 0; i < used_; ++i) {
    if (SameCode(inline_[i]->first, code)) return inline_[i]->second;
  }
  for (const auto& e : more_) {
    if (SameCode(e->first, code)) return e->second;
  }
  thread_local KnownCodes known;
  std::shared_ptr<const Entry> e = known.Get(code);
  const CodeFacts& facts = e->second;
  if (used_ < kInline) {
    inline_[used_++] = std::move(e);
  } else {
    more_.push_front(std::move(e));
  }
  return facts;
}

PreparedText::PreparedText(std::string_view raw)
    : raw_(raw), text_(TrimSpaceQuick(raw)), folded_(text_) {}

const Groups* PreparedText::gateway_suffix() const {
  if (!gateway_searched_) {
    gateway_searched_ = true;
    if (Groups g; FindGatewaySuffix(folded_, &g)) {
      gateway_suffix_ = std::move(g);
    }
  }
  return gateway_suffix_ ? &*gateway_suffix_ : nullptr;
}

PreparedFields::PreparedFields(const ProviderFields& fields, CodeBook& book,
                               const FoldedText* message)
    : p_(fields), book_(book), message_(message) {}

bool PreparedFields::authoritative() {
  if (!authoritative_) {
    authoritative_ = false;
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
  if (message_ == nullptr) message_ = &own_message_.emplace(p_.message);
  return *message_;
}

const std::string& PreparedFields::sanitized_message() {
  if (!sanitized_message_)
    sanitized_message_ = SanitizeProviderText(message(), &message_untouched_);
  return *sanitized_message_;
}

bool PreparedFields::message_untouched() {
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
    if (stripped.size() == p_.message.size()) {
      without_prompt_ = &message();
    } else {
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
