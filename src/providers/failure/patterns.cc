#include "providers/failure/patterns.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/kernel/logger.h"
#include "providers/failure/text_util.h"

namespace zolvex::failure {
namespace {

// Texts up to this size stay folded in a thread's few slots.
constexpr size_t kKeptLowerBytes = 16 * 1024;

re2::RE2::Options QuietOptions() {
  re2::RE2::Options o;
  o.set_log_errors(false);
  return o;
}

}  // namespace

Rx::Rx(const char* pattern, std::initializer_list<std::string_view> words,
       std::initializer_list<std::string_view> marks)
    : re_(pattern, QuietOptions()),
      words_(words.begin(), words.end()),
      marks_(marks.begin(), marks.end()) {
  if (!re_.ok()) {
    ProcessLogger("failure").Error(std::string("failure classification: bad pattern ") + pattern +
                                   ": " + re_.error());
    std::abort();
  }
}

namespace {

// Eight bytes at a time: a byte gains the lower-case bit when it lies in
// "A"-"Z"; bytes past ASCII are left alone. Tells whether there were any.
bool LowerAsciiInto(std::string_view text, std::string& out) {
  out.resize(text.size());
  const char* src = text.data();
  char* dst = out.data();
  size_t i = 0;
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  uint64_t high = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t x;
    std::memcpy(&x, src + i, 8);
    high |= x;
    const uint64_t low = x & ~kHigh;
    const uint64_t at_least_a = low + (0x80 - 'A') * kOnes;
    const uint64_t past_z = low + (0x80 - 'Z' - 1) * kOnes;
    const uint64_t upper = at_least_a & ~past_z & ~x & kHigh;
    x |= upper >> 2;
    std::memcpy(dst + i, &x, 8);
  }
  for (; i < text.size(); ++i) {
    const char c = src[i];
    high |= static_cast<unsigned char>(c);
    dst[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
  }
  return (high & kHigh) != 0;
}

bool HasWord(std::string_view lower, bool folds_into_ascii,
             const std::vector<FoldedText::Word>& words) {
  if (words.empty() || folds_into_ascii) return true;
  for (const FoldedText::Word& w : words) {
    if (Contains(lower, w.text)) return true;
  }
  return false;
}

// Texts shorter than this are searched directly, and so are the others for
// their first questions: noting the pairs of a text costs about as much as
// a search for every 16 of its bytes.
constexpr size_t kPairedBytes = 24;
size_t QuestionsBeforePairs(size_t bytes) { return std::max<size_t>(2, bytes / 16); }

size_t PairBit(unsigned char a, unsigned char b) { return ((size_t{a} << 5) ^ b) & 1023; }

// The bit of the first (0), last (1) or middle (2) pair of a word of two
// bytes or more: a text lacking any of the three cannot hold the word.
uint16_t PairsOfWord(std::string_view w, int which) {
  const size_t i = which == 0 ? 0 : which == 1 ? w.size() - 2 : (w.size() - 1) / 2;
  return static_cast<uint16_t>(
      PairBit(static_cast<unsigned char>(w[i]), static_cast<unsigned char>(w[i + 1])));
}

// A text kept folded for the word search: its own copy, to know it again.
struct KeptFold {
  std::string original;
  std::string lower;
  bool folds_into_ascii = false;

  void Assign(std::string_view text) {
    original.assign(text);
    folds_into_ascii = LowerAsciiInto(text, lower) && FoldsIntoAscii(lower);
  }
};

// Rules handed a bare text ask about the same few texts (the body, its
// message, its code) over and over, so each thread keeps the last few
// folded; a long text is folded each time and not kept.
class KeptFolds {
 public:
  const KeptFold& Get(std::string_view text) {
    if (text.size() > kKeptLowerBytes) {
      scratch_.Assign(text);
      const KeptFold& folded = scratch_;
      return folded;
    }
    for (const KeptFold& f : slots_)
      if (f.original.size() == text.size() && f.original == text) return f;
    KeptFold& f = slots_[next_];
    next_ = (next_ + 1) % kSlots;
    f.Assign(text);
    return f;
  }
  // After a long text, its copy is let go.
  void Release() {
    if (scratch_.original.capacity() > 0) scratch_ = KeptFold();
  }

 private:
  static constexpr size_t kSlots = 4;
  KeptFold slots_[kSlots];
  size_t next_ = 0;
  KeptFold scratch_;
};

bool MatchGroups(const Rx& rx, std::string_view text, Groups* out, size_t from) {
  const int n = rx.re().NumberOfCapturingGroups() + 1;
  // Every pattern here has a handful of groups; more go on the heap.
  constexpr int kInline = 12;
  re2::StringPiece inline_subs[kInline];
  std::vector<re2::StringPiece> heap_subs;
  re2::StringPiece* subs = inline_subs;
  if (n > kInline) {
    heap_subs.resize(n);
    subs = heap_subs.data();
  }
  if (!rx.re().Match(re2::StringPiece(text.data(), text.size()), from, text.size(),
                     re2::RE2::UNANCHORED, subs, n)) {
    return false;
  }
  out->assign(n, std::string_view());
  for (int i = 0; i < n; ++i) {
    if (subs[i].data() != nullptr) (*out)[i] = std::string_view(subs[i].data(), subs[i].size());
  }
  return true;
}

std::string ReplaceEvery(const Rx& rx, std::string_view text, std::string_view replacement) {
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

}  // namespace

bool FoldsIntoAscii(std::string_view s) { return ContainsAny(s, {"\u017f", "\u212a"}); }

FoldedText::FoldedText(std::string_view text) : text_(text) {
  // Both signs are written past ASCII.
  const bool past_ascii = LowerAsciiInto(text, lower_storage_);
  lower_ = lower_storage_;
  folds_into_ascii_ = past_ascii && FoldsIntoAscii(lower_);
}

FoldedText::FoldedText(std::string_view lower, AlreadyLower)
    : text_(lower), lower_(lower), folds_into_ascii_(FoldsIntoAscii(lower)) {}

FoldedText::FoldedText(const FoldedText& other, LowerOf)
    : text_(other.lower_),
      lower_(other.lower_),
      folds_into_ascii_(other.folds_into_ascii_),
      pairs_of_(other.pairs_of_) {}

bool Rx::MayMatch(std::string_view text) const {
  if (words_.empty()) return true;
  thread_local KeptFolds texts;
  const KeptFold& folded = texts.Get(text);
  const bool found = HasWord(folded.lower, folded.folds_into_ascii, words_) &&
                     (marks_.empty() || HasWord(folded.lower, folded.folds_into_ascii, marks_));
  texts.Release();
  return found;
}

bool Rx::MayMatch(const FoldedText& text, size_t from) const {
  // The whole text's mark stands for any part of it: at worst the pattern
  // runs on a text it cannot match.
  if (words_.empty() || text.folds_into_ascii()) return true;
  auto any = [&](const std::vector<FoldedText::Word>& words) {
    for (const FoldedText::Word& w : words) {
      if (text.LowerContains(w, from)) return true;
    }
    return false;
  };
  return any(words_) && (marks_.empty() || any(marks_));
}

bool FoldedText::NotePairs() const {
  const FoldedText& owner = *pairs_of_;
  if (++owner.questions_ <= QuestionsBeforePairs(lower_.size())) return false;
  std::fill(std::begin(owner.pairs_), std::end(owner.pairs_), 0);
  for (size_t i = 0; i + 1 < lower_.size(); ++i) {
    const size_t bit =
        PairBit(static_cast<unsigned char>(lower_[i]), static_cast<unsigned char>(lower_[i + 1]));
    owner.pairs_[bit >> 6] |= uint64_t{1} << (bit & 63);
  }
  owner.paired_ = true;
  return true;
}

bool FoldedText::MayHoldPairsOf(std::string_view needle) const {
  if (lower_.size() < kPairedBytes || needle.size() < 2 || !Paired()) return true;
  const uint16_t pairs[3] = {PairsOfWord(needle, 0), PairsOfWord(needle, 1),
                             PairsOfWord(needle, 2)};
  return MayHoldPairs(pairs);
}

FoldedText::Word::Word(std::string_view word) : text(word) {
  if (word.size() >= 2) {
    for (int i = 0; i < 3; ++i) pairs[i] = PairsOfWord(word, i);
  }
}

bool FoldedText::LowerContains(const Word& word, size_t from) const {
  from = std::min(from, lower_.size());
  if (lower_.size() >= kPairedBytes && word.text.size() >= 2 && Paired() &&
      !MayHoldPairs(word.pairs)) {
    return false;
  }
  return HoldsAt(lower_, word.text, from);
}

bool FoldedText::LowerContains(std::string_view needle, size_t from) const {
  from = std::min(from, lower_.size());
  if (!MayHoldPairsOf(needle)) return false;
  return HoldsAt(lower_, needle, from);
}

bool FoldedText::LowerContainsAny(std::initializer_list<std::string_view> needles) const {
  for (std::string_view n : needles) {
    if (LowerContains(n)) return true;
  }
  return false;
}

namespace {

// PartialMatch without arguments to fill, asked of the pattern directly.
bool AnyMatch(const Rx& rx, std::string_view text) {
  return rx.re().Match(re2::StringPiece(text.data(), text.size()), 0, text.size(),
                       re2::RE2::UNANCHORED, nullptr, 0);
}

}  // namespace

bool Matches(const Rx& rx, std::string_view text) {
  return rx.MayMatch(text) && AnyMatch(rx, text);
}

bool Matches(const Rx& rx, const FoldedText& text) {
  return rx.MayMatch(text) && AnyMatch(rx, text.text());
}

bool FindGroups(const Rx& rx, std::string_view text, Groups* out, size_t from) {
  if (from > text.size() || !rx.MayMatch(text.substr(from))) return false;
  return MatchGroups(rx, text, out, from);
}

bool FindGroups(const Rx& rx, const FoldedText& text, Groups* out, size_t from) {
  if (from > text.text().size() || !rx.MayMatch(text, from)) return false;
  return MatchGroups(rx, text.text(), out, from);
}

std::string ReplaceAll(const Rx& rx, std::string_view text, std::string_view replacement) {
  if (!rx.MayMatch(text)) return std::string(text);
  return ReplaceEvery(rx, text, replacement);
}

std::string ReplaceAll(const Rx& rx, const FoldedText& text, std::string_view replacement) {
  if (!rx.MayMatch(text)) return std::string(text.text());
  return ReplaceEvery(rx, text.text(), replacement);
}

namespace {

// A suffix holds one "(", its opening, with only blanks before it in the
// match and no "(" after it; the leftmost match opens at the first of the
// blanks (RE2's \s) before the text's last "(". Searching from there finds
// the same match without running the pattern over the whole text.
// RE2's \s.
bool IsRxBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

size_t GatewaySuffixFrom(std::string_view text) {
  // A byte search from the end: most texts hold no "(" at all.
  if (text.empty()) return std::string_view::npos;
  const void* open = memrchr(text.data(), '(', text.size());
  if (open == nullptr) return std::string_view::npos;
  size_t from = static_cast<size_t>(static_cast<const char*>(open) - text.data());
  while (from > 0 && IsRxBlank(text[from - 1])) --from;
  return from;
}

// Whether the text from its last "(" on reads as the suffix does: a label
// ("request id" in any ASCII case, blanks between the words allowed, or
// one of the Chinese labels), blanks, a colon, blanks, 6 to 127 token
// characters, ")" and blanks to the end. Token characters hold no blank
// and no ")", so each part ends where the next begins and there is no
// other way to read the text. Only ASCII letters are compared here: a text
// with a sign that a case-blind pattern reads as an ASCII letter goes to
// the pattern itself.
bool ReadsAsGatewaySuffix(std::string_view text, size_t open) {
  const size_t n = text.size();
  size_t i = open + 1;
  auto blanks = [&] {
    while (i < n && IsRxBlank(text[i])) ++i;
  };
  auto literal = [&](std::string_view w) {
    if (n - i < w.size() || text.substr(i, w.size()) != w) return false;
    i += w.size();
    return true;
  };
  auto folded = [&](std::string_view lower) {
    if (n - i < lower.size()) return false;
    for (size_t k = 0; k < lower.size(); ++k) {
      char c = text[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
      if (c != lower[k]) return false;
    }
    i += lower.size();
    return true;
  };
  if (folded("request")) {
    blanks();
    if (!folded("id")) return false;
  } else if (!literal("请求编号") && !literal("請求編號")) {
    return false;
  }
  blanks();
  if (!literal(":") && !literal("：")) return false;
  blanks();
  const size_t id = i;
  while (i < n && IsTokenCharacter(text[i])) ++i;
  if (i - id < 6 || i - id > 127) return false;
  if (!literal(")")) return false;
  blanks();
  return i == n;
}

// The id is all the match holds from the first letter after its colon (the
// words before the colon hold none) up to its last ")": so only the
// match's bounds are needed, which the text read by hand gives where it can.
bool MatchGatewaySuffix(const Rx& rx, std::string_view text, bool folds_into_ascii, Groups* out) {
  const size_t from = GatewaySuffixFrom(text);
  if (from == std::string_view::npos) return false;
  std::string_view whole;
  if (folds_into_ascii) {
    re2::StringPiece m;
    if (!rx.re().Match(re2::StringPiece(text.data(), text.size()), from, text.size(),
                       re2::RE2::UNANCHORED, &m, 1)) {
      return false;
    }
    whole = std::string_view(m.data(), m.size());
  } else {
    size_t open = from;
    while (text[open] != '(') ++open;
    if (!ReadsAsGatewaySuffix(text, open)) return false;
    whole = text.substr(from);
  }
  size_t begin = whole.find_first_of(':');
  const size_t wide = whole.find("\uff1a");
  size_t after = 1;
  if (wide < begin) {
    begin = wide;
    after = 3;
  }
  begin += after;
  while (begin < whole.size() && IsRxBlank(whole[begin])) ++begin;
  const size_t end = whole.rfind(')');
  out->assign({whole, whole.substr(begin, end - begin)});
  return true;
}

}  // namespace

bool IsHtmlBody(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsRxBlank(text[i])) ++i;
  const std::string_view rest = text.substr(i);
  if (!rest.starts_with('<')) return false;
  for (std::string_view opening : {"<!doctype", "<html", "<head", "<body"}) {
    if (rest.size() < opening.size()) continue;
    bool same = true;
    for (size_t k = 0; same && k < opening.size(); ++k) {
      char c = rest[k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
      same = c == opening[k];
    }
    if (same) return true;
  }
  return false;
}

bool FindRangeBounds(const Rx& rx, const FoldedText& text, bool decimals, Groups* out) {
  if (!rx.MayMatch(text)) return false;
  const std::string_view t = text.text();
  re2::StringPiece m;
  if (!rx.re().Match(re2::StringPiece(t.data(), t.size()), 0, t.size(), re2::RE2::UNANCHORED, &m,
                     1)) {
    return false;
  }
  const std::string_view whole(m.data(), m.size());
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0;
  // A number ends where its digits do: what follows it in each pattern is
  // no digit, nor a point before one unless the number takes a decimal part.
  auto next_number = [&] {
    while (i < whole.size() && !digit(whole[i])) ++i;
    const size_t start = i;
    while (i < whole.size() && digit(whole[i])) ++i;
    if (decimals && i + 1 < whole.size() && whole[i] == '.' && digit(whole[i + 1])) {
      ++i;
      while (i < whole.size() && digit(whole[i])) ++i;
    }
    return whole.substr(start, i - start);
  };
  const std::string_view low = next_number();
  const std::string_view high = next_number();
  out->assign({whole, low, high});
  return true;
}

bool FindModerationCode(std::string_view code, Groups* out) {
  // Each list's words are no prefix of one another and the form is anchored
  // at both ends, so the first word that opens the rest is the one the
  // pattern takes.
  std::string_view rest = code;
  auto take = [&](std::initializer_list<std::string_view> words) {
    for (std::string_view w : words) {
      if (rest.starts_with(w)) {
        const std::string_view taken = rest.substr(0, w.size());
        rest.remove_prefix(w.size());
        return taken;
      }
    }
    return std::string_view();
  };
  const std::string_view direction = take({"input", "output"});
  if (direction.data() == nullptr) return false;
  const std::string_view medium = take({"text", "image", "video", "audio"});
  if (medium.data() == nullptr) return false;
  if (take({"sensitivecontentdetected", "riskdetection"}).data() == nullptr) return false;
  std::string_view subtype;
  if (rest.starts_with('.')) {
    rest.remove_prefix(1);
    subtype = take({"policyviolation", "privacyinformation", "deepfake"});
    if (subtype.data() == nullptr) return false;
  }
  if (!rest.empty()) return false;
  out->assign({code, direction, medium, subtype});
  return true;
}

bool FindGatewaySuffix(std::string_view text, Groups* out) {
  const Rx& rx = Pat().gateway_request_id_suffix;
  if (!rx.MayMatch(text)) return false;
  return MatchGatewaySuffix(rx, text, FoldsIntoAscii(text), out);
}

bool FindGatewaySuffix(const FoldedText& text, Groups* out) {
  // Every word of the pattern opens with the suffix's "(": none need be
  // looked for before the last one.
  const size_t from = GatewaySuffixFrom(text.text());
  if (from == std::string_view::npos) return false;
  const Rx& rx = Pat().gateway_request_id_suffix;
  if (!rx.MayMatch(text, from)) return false;
  return MatchGatewaySuffix(rx, text.text(), text.folds_into_ascii(), out);
}

const Patterns& Pat() {
  // Built on first use, so a program that never classifies a failure (the
  // command-line program, started for each agent call) does not compile
  // them; never destroyed, since classifications may run during exit.
  static const Patterns* patterns = new Patterns();
  return *patterns;
}

}  // namespace zolvex::failure
