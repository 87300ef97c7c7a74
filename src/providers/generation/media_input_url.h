// The addresses under which a text request hands a reference image or video
// to an OpenAI-style provider: an inline data URL of the right media kind,
// or a public http(s) address. Anything else is refused with the message
// the user sees, since the provider could not read it.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/kernel/error.h"
#include "providers/generation/types.h"

namespace zolvex::generation {

zolvex::Result<std::string> OpenAIImageInputURL(const Media& image);
zolvex::Result<std::string> OpenAIVideoInputURL(const Media& video);
// The trimmed system prompt, a blank line and the prompt (untrimmed); the
// prompt alone when the system prompt is blank.
std::string WithSystemPrompt(std::string_view system_prompt, std::string_view prompt);

}  // namespace zolvex::generation
