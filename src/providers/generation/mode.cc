/*
 * Translates between modes and their words by scanning one small table in both directions, so the
 * two functions cannot disagree.
 */
#include "providers/generation/mode.h"

#include <array>
#include <utility>

namespace zolvex::generation {
namespace {

// kUnknown has no row: it is what a failed search for a word returns, and its own text is empty.
constexpr std::array<std::pair<GenerationMode, std::string_view>, 4> kModeWords{{
    {GenerationMode::kText, "text"},
    {GenerationMode::kImage, "image"},
    {GenerationMode::kVideo, "video"},
    {GenerationMode::kAudio, "audio"},
}};

}  // namespace

GenerationMode ParseGenerationMode(std::string_view word) {
  for (const auto& [mode, text] : kModeWords) {
    if (text == word) return mode;
  }
  return GenerationMode::kUnknown;
}

std::string_view GenerationModeText(GenerationMode mode) {
  for (const auto& [known, text] : kModeWords) {
    if (known == mode) return text;
  }
  return {};
}

// Listed by hand, not read from the table, so a new media mode must be added here too.
bool IsMediaMode(GenerationMode mode) {
  return mode == GenerationMode::kImage || mode == GenerationMode::kVideo ||
         mode == GenerationMode::kAudio;
}

}  // namespace zolvex::generation
