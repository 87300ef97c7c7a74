/*
 * Checks FoldedWords and FoldedText against a slow reference that trims and lower-cases both sides
 * with ToLowerAscii and TrimSpace. The inputs are picked by length and count so that the packed,
 * scanned and hashed lookups run, as do the inline and the heap buffer. A change to one of those
 * paths should come with an input that reaches it.
 */
#include "providers/modelcatalog/folded_words.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/kernel/text.h"
#include "base/kernel/utf8.h"

namespace zolvex::modelcatalog {
namespace {

// The words as ContainsCapabilityString compares them: trimmed, then
// lower-cased.
std::string FoldedByHand(std::string_view s) { return ToLowerAscii(TrimSpace(s)); }

// The reference answer: folds both sides anew for each comparison, so it shares no shortcut with
// the class under test.
bool ContainsByHand(const std::vector<std::string>& words, std::string_view text) {
  for (const std::string& w : words)
    if (FoldedByHand(w) == FoldedByHand(text)) return true;
  return false;
}

TEST(FoldedWordsTest, FindsEachWordInAnyCaseAndNothingElse) {
  // Short words meet a packed integer, longer ones a comparison, and past
  // eight words a hash: every road answers as the comparison by hand.
  const std::vector<std::string> few = {
      " 16:9 ", "1:1", "AdaPtive", "", "720p", "1080P", "image_to_video", std::string("a\0b", 3)};
  // The first list has eight distinct words, the most that are still scanned. This one has 48,
  // which gives bit_ceil(96) = 128 slots, so the same texts go through the hash.
  std::vector<std::string> many = few;
  for (int i = 0; i < 40; ++i) many.push_back(std::to_string(1000 + i * 16) + "x" + "1024");
  // Near misses differ by one byte or by length. "1064x1024" is listed (1000 + 4 * 16) and
  // "1065x1024" is not. "1:1" followed by a zero byte packs to the same integer as "1:1", so the
  // stored size alone tells them apart.
  const std::vector<std::string> texts = {"16:9",
                                          "16:9 ",
                                          "16:90",
                                          "6:9",
                                          "1:1",
                                          "1:",
                                          "ADAPTIVE",
                                          "adaptiv",
                                          "adaptivee",
                                          "",
                                          "720P",
                                          "720",
                                          "1080p",
                                          "1080",
                                          "IMAGE_TO_VIDEO",
                                          "image_to_vide",
                                          "image_to_videos",
                                          std::string("a\0b", 3),
                                          "a",
                                          "ab",
                                          "1064x1024",
                                          "1064X1024",
                                          "1065x1024",
                                          "x",
                                          "7",
                                          "16:9\n",
                                          std::string("1:1\0", 4)};
  // as_const gives both pointers one type; a braced list of differing pointer types would not
  // compile here.
  for (const std::vector<std::string>* words : {&few, &std::as_const(many)}) {
    FoldedWords set(*words);
    for (const std::string& t : texts) {
      // Contains expects trimmed text, whereas the reference trims for itself.
      std::string_view trimmed = TrimSpace(t);
      EXPECT_EQ(set.Contains(trimmed), ContainsByHand(*words, t))
          << words->size() << " words, text '" << t << "'";
    }
  }
  EXPECT_TRUE(FoldedWords().Empty());
  // An empty text is found just where an empty word was listed, as in the sets above.
  EXPECT_FALSE(FoldedWords().Contains(""));
}

TEST(FoldedTextTest, TrimsAndFoldsAsTheSectionWords) {
  // 73 bytes once trimmed, more than the 64 of the inline buffer, so the folded copy goes to the
  // heap.
  const std::string long_text = "  " + std::string(70, 'A') + "×B  ";
  const std::vector<std::string> texts = {"1920x1088",
                                          " 720P ",
                                          "\t16:9\n",
                                          "\xE3\x80\x80"
                                          "Auto"
                                          "\xE3\x80\x80",
                                          "",
                                          "   ",
                                          "Ünïcode",
                                          long_text};
  for (const std::string& t : texts) {
    FoldedText folded(t);
    EXPECT_EQ(std::string(folded.View()), FoldedByHand(t)) << t;
    // This form keeps "×" as it is and merely reports it.
    EXPECT_EQ(folded.HasTimes(), t.find("×") != std::string::npos) << t;
  }
}

// Each "×" shrinks from two bytes to one, and spaces inside the text stay. A plain "X" folds to
// "x" without setting the flag, and a lone 0xC3 byte is left alone.
TEST(FoldedTextTest, SizesReadTimesAsX) {
  struct Case {
    std::string text, want;
    bool times;
  } cases[] = {
      {"1920×1080", "1920x1080", true},
      {" 1920 × 1080 ", "1920 x 1080", true},
      {"1920X1080", "1920x1080", false},
      {"16:9", "16:9", false},
      {"×", "x", true},
      {"\xC3", "\xC3", false},  // half of a "×"
      {std::string(80, 'W') + "×" + std::string(80, 'H'),
       std::string(80, 'w') + "x" + std::string(80, 'h'), true},
  };
  for (const Case& c : cases) {
    FoldedText folded(c.text, FoldedText::TimesAsX{});
    EXPECT_EQ(std::string(folded.View()), c.want) << c.text;
    EXPECT_EQ(folded.HasTimes(), c.times) << c.text;
  }
}

}  // namespace
}  // namespace zolvex::modelcatalog
