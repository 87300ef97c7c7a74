// The generation mode of a request: what it produces, and so which runner
// takes it and which rules apply to it. An Input keeps the mode as its word
// ("text", "image", "video" or "audio"), because the word is what the task
// input stores, what a declared protocol is asked for and what an error
// about an unsupported mode quotes; the code reads the word once at the
// start of a step and branches on the enum.
//
// Pure functions over constant tables; any thread.
#pragma once

#include <string_view>

namespace zolvex::generation {

enum class GenerationMode { kUnknown, kText, kImage, kVideo, kAudio };

// The mode a word names. The match is exact: a word in another case, with
// blanks around it, or empty is kUnknown, as no runner takes it.
GenerationMode ParseGenerationMode(std::string_view word);
// The word of a mode; "" for kUnknown.
std::string_view GenerationModeText(GenerationMode mode);
// Image, video or audio: the modes that produce media files.
bool IsMediaMode(GenerationMode mode);

}  // namespace zolvex::generation
