// The JSON forms the prompt settings routes answer with: an operation's
// definition and one settings row, which carries the built-in default
// text beside it.
//
// Pure functions, safe from any thread.
#pragma once

#include "base/kernel/json.h"
#include "library/prompts/prompt_template.h"
#include "library/prompts/service.h"

namespace zolvex::prompts {

// operation, label, category, description, outputType, schemaKey (left out
// when empty), variables (a list, never null), outputContract.
json::object PromptOperationDefinitionJson(const PromptOperationDefinition& definition);
// definition, template (null when none), customization (left out when
// none), outdated, defaultContent (the built-in text compilation uses
// while no template is active).
json::object UserPromptPreferenceJson(const UserPromptPreference& preference);

}  // namespace zolvex::prompts
