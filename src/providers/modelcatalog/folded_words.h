// The words of a capability section (sizes, ratios, resolutions, operation
// and quality names) held once for lookups that ignore ASCII letter case
// and surrounding white space, the way ContainsCapabilityString compares
// them, and a task's text folded the same way. The task checks compiled
// once per section look each task's word up here instead of trimming and
// folding every entry of the section again; the task side stays in an
// inline buffer, so the short texts tasks carry cost no heap allocation.
//
// FoldedWords is immutable once built and safe to read from any thread;
// FoldedText is a local of one check.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "providers/modelcatalog/ascii_fold.h"

namespace zolvex::modelcatalog {

class FoldedWords {
 public:
  FoldedWords() = default;
  // Each word trimmed of white space and lower-cased (ASCII).
  explicit FoldedWords(const std::vector<std::string>& words);

  // `text` must already be trimmed; its letter case does not matter, so a
  // task's own text is looked up without a folded copy.
  bool Contains(std::string_view text) const;
  bool Empty() const { return words_.empty(); }

 private:
  static constexpr size_t kScanned = 8;

  std::vector<std::string> words_;
  // With up to kScanned words: the words of up to eight bytes packed into
  // one integer each (little-endian, zero-filled), so a short text is
  // folded once in a register and met with one comparison per word.
  struct Packed {
    uint64_t bytes;
    size_t size;
  };
  std::vector<Packed> short_words_;
  // Open addressing over words_ (indexes, -1 for a free slot); the size is
  // a power of two at least twice the number of words. Empty for up to
  // kScanned words, which are compared one by one.
  std::vector<int32_t> slots_;
  int shift_ = 0;  // 64 less the bits of a slot index
};

// The usual task text is lower case already ("1920x1088", "720p"): its
// folded form is then a view into it, valid while the text lives; only
// another spelling is copied.
class FoldedText {
 public:
  // Trimmed of white space, then lower-cased (ASCII).
  explicit FoldedText(std::string_view text) : view_(TrimmedText(text)) {
    if (!IsFolded(view_)) Fold(text);
  }
  // Sizes are written "1920×1080" as often as "1920x1080": each "×" reads
  // as "x", then the text is lower-cased and trimmed.
  struct TimesAsX {};
  FoldedText(std::string_view text, TimesAsX) : view_(TrimmedText(text)) {
    if (!IsFolded(view_)) FoldTimes(text);
  }

  FoldedText(const FoldedText&) = delete;
  FoldedText& operator=(const FoldedText&) = delete;

  std::string_view View() const { return view_; }
  operator std::string_view() const { return view_; }
  // Whether the text holds a "×" (kept as it is by the first form).
  bool HasTimes() const { return has_times_; }

 private:
  // No capital ASCII letter and no byte of a longer UTF-8 sequence (so no
  // "×" either): folding would leave the text as it is.
  static bool IsFolded(std::string_view text) {
    for (char ch : text)
      if ((ch >= 'A' && ch <= 'Z') || static_cast<unsigned char>(ch) >= 0x80) return false;
    return true;
  }
  void Fold(std::string_view text);
  void FoldTimes(std::string_view text);
  char* Room(size_t size);

  char buffer_[64];
  std::unique_ptr<char[]> heap_;
  std::string_view view_;
  bool has_times_ = false;
};

}  // namespace zolvex::modelcatalog
