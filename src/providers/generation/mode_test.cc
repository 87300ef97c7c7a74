#include "providers/generation/mode.h"

#include <gtest/gtest.h>

#include <string>

namespace zolvex::generation {
namespace {

TEST(GenerationModeTest, EveryWordReadsAndWritesBack) {
  struct Case {
    const char* word;
    GenerationMode mode;
    bool media;
  } cases[] = {
      {"text", GenerationMode::kText, false},
      {"image", GenerationMode::kImage, true},
      {"video", GenerationMode::kVideo, true},
      {"audio", GenerationMode::kAudio, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseGenerationMode(c.word), c.mode) << c.word;
    EXPECT_EQ(GenerationModeText(c.mode), c.word) << c.word;
    EXPECT_EQ(IsMediaMode(c.mode), c.media) << c.word;
  }
}

TEST(GenerationModeTest, AnyOtherWordIsUnknown) {
  // The stored word is matched as written: a request whose word differs in
  // case or blanks reaches no runner, as before the mode had a type.
  for (const char* word : {"", "foo", "music", "Video", " image", "text ", "upscale"}) {
    EXPECT_EQ(ParseGenerationMode(word), GenerationMode::kUnknown) << '"' << word << '"';
  }
  EXPECT_EQ(GenerationModeText(GenerationMode::kUnknown), "");
  EXPECT_FALSE(IsMediaMode(GenerationMode::kUnknown));
  // A word that merely starts like a mode is none either.
  EXPECT_EQ(ParseGenerationMode(std::string("video\0", 6)), GenerationMode::kUnknown);
}

}  // namespace
}  // namespace zolvex::generation
