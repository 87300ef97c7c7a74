// Checks of a text model's answer to a JSON prompt operation against the
// operation's protected contract, before the task may succeed. The answer
// is never changed: the check refuses, with a message for the user, or
// hands back the value it read, so no reader has to find it again.
//
// Only the rules listed here are enforced; the storyboard operations need
// no more than a JSON value somewhere in the answer.
//
// Pure functions, safe from any thread.
#pragma once

#include <boost/json/fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/kernel/error.h"

namespace zolvex::prompts {

// `result` is the text task's result (null reads as an empty answer); its
// "text" member holds the answer. Operations outside the catalogue and text
// operations always pass.
Status ValidatePromptTemplateResult(std::string_view operation, const boost::json::object* result);

// The same check, answering the JSON value it passed: the one found in the
// answer, and for the two character operations that value with its cards
// brought into one "characters" list, as the check read them. Nothing
// (not an error) for an operation that is not checked.
Result<std::optional<boost::json::value>> CheckPromptTemplateResult(
    std::string_view operation, const boost::json::object* result);

// The member of a text task's result that holds what
// CheckPromptTemplateResult answered, beside the model's own "text".
inline constexpr std::string_view kCheckedJsonKey = "checkedJson";

// The single checks on an extracted JSON text.
Status ValidateChapterAssetsResult(std::string_view json_text);
Status ValidateCharacterExtractResult(std::string_view json_text);
Status ValidateShortDramaOutlineResult(std::string_view json_text);
Status ValidateSkillDraftResult(std::string_view json_text);

// Loosely shaped character lists (a bare list, lists of lists, cards keyed
// by name, wrappers that hold their own "characters") brought into one
// object whose "characters" is a list; text it cannot read is returned as
// it came.
std::string NormalizeCharacterBreakdownRootJSON(std::string_view json_text);

}  // namespace zolvex::prompts
