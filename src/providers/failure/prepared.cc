#include "providers/failure/prepared.h"

#include "providers/failure/text_util.h"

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

}  // namespace zolvex::failure
