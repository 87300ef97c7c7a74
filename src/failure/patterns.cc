#include "failure/patterns.h"

#include <cstdlib>

#include "failure/text_util.h"
#include "kernel/logger.h"

namespace zolvex::failure {
namespace {

// Texts up to this size stay folded in a thread's few slots.
constexpr size_t kKeptLowerBytes = 16 * 1024;

re2::RE2::Options QuietOptions() {
  re2::RE2::Options o;
  o.set_log_errors(false);
  return o;
}

// Built before main runs, so a broken pattern stops the program at start and
// never in the middle of a classification.
const Patterns kPatterns;

}  // namespace

Rx::Rx(const char* pattern, std::initializer_list<std::string_view> words)
    : re_(pattern, QuietOptions()), words_(words.begin(), words.end()) {
  if (!re_.ok()) {
    ProcessLogger("failure").Error(std::string("failure classification: bad pattern ") + pattern +
                                   ": " + re_.error());
    std::abort();
  }
}

namespace {

// A text with its ASCII letters in lower case, so the words are found by
// plain searches, and whether it holds a long s or a Kelvin sign, which
// RE2's case-insensitive matching folds into ASCII letters.
struct FoldedText {
  std::string original;
  std::string lower;
  bool folds_into_ascii = false;

  void Assign(std::string_view text) {
    original.assign(text);
    lower.assign(text);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    folds_into_ascii = ContainsAny(lower, {"\u017f", "\u212a"});
  }
};

// The rules of one classification ask about the same few texts (the body,
// its message, its code) over and over, so each thread keeps the last few
// folded; a long text is folded each time and not kept.
class FoldedTexts {
 public:
  const FoldedText& Get(std::string_view text) {
    if (text.size() > kKeptLowerBytes) {
      scratch_.Assign(text);
      const FoldedText& folded = scratch_;
      return folded;
    }
    for (const FoldedText& f : slots_)
      if (f.original.size() == text.size() && f.original == text) return f;
    FoldedText& f = slots_[next_];
    next_ = (next_ + 1) % kSlots;
    f.Assign(text);
    return f;
  }
  // After a long text, its copy is let go.
  void Release() {
    if (scratch_.original.capacity() > 0) scratch_ = FoldedText();
  }

 private:
  static constexpr size_t kSlots = 4;
  FoldedText slots_[kSlots];
  size_t next_ = 0;
  FoldedText scratch_;
};

}  // namespace

bool Rx::MayMatch(std::string_view text) const {
  if (words_.empty()) return true;
  thread_local FoldedTexts texts;
  const FoldedText& folded = texts.Get(text);
  bool found = folded.folds_into_ascii;
  for (size_t i = 0; !found && i < words_.size(); ++i) found = Contains(folded.lower, words_[i]);
  texts.Release();
  return found;
}

bool Matches(const Rx& rx, std::string_view text) {
  return rx.MayMatch(text) &&
         re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), rx.re());
}

bool FindGroups(const Rx& rx, std::string_view text, Groups* out, size_t from) {
  if (from > text.size() || !rx.MayMatch(text.substr(from))) return false;
  const int n = rx.re().NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> subs(n);
  if (!rx.re().Match(re2::StringPiece(text.data(), text.size()), from, text.size(),
                     re2::RE2::UNANCHORED, subs.data(), n)) {
    return false;
  }
  out->assign(n, std::string_view());
  for (int i = 0; i < n; ++i) {
    if (subs[i].data() != nullptr) (*out)[i] = std::string_view(subs[i].data(), subs[i].size());
  }
  return true;
}

std::string ReplaceAll(const Rx& rx, std::string_view text, std::string_view replacement) {
  if (!rx.MayMatch(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece m;
  size_t pos = 0;
  while (pos <= text.size() &&
         rx.re().Match(whole, pos, text.size(), re2::RE2::UNANCHORED, &m, 1)) {
    size_t start = static_cast<size_t>(m.data() - text.data());
    out.append(text.substr(pos, start - pos));
    out.append(replacement);
    if (m.empty()) {
      // An empty match moves on by one byte so the scan always ends.
      if (start < text.size()) out.push_back(text[start]);
      pos = start + 1;
    } else {
      pos = start + m.size();
    }
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

const Patterns& Pat() { return kPatterns; }

}  // namespace zolvex::failure
