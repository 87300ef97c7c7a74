// A declared provider's variables (named values computed once per request
// and read by its templates as "vars") and its validations (assertions a
// request must satisfy before anything is sent).
//
// Variables are evaluated in declaration order, each seeing those before
// it; the declaration check refuses a "$ref" to a variable that is not
// declared before the place that reads it. Pure functions, safe from any
// thread; the budget belongs to one request build.
#pragma once

#include <vector>

#include "base/kernel/error.h"
#include "providers/protocol/manifest.h"
#include "providers/protocol/manifest_eval.h"
#include "providers/protocol/types.h"
#include "providers/protocol/value.h"

namespace zolvex::protocol {

// Whether a variable name is an ASCII identifier.
bool ValidManifestVariableName(std::string_view name);

// Checks names, repeats and references of the variables, then the
// references of each further template (operation bodies, assertions).
zolvex::Status ValidateManifestVariables(const std::vector<ManifestVariable>& variables,
                                         const std::vector<Value>& further_templates);

// The variables object for one request. `workflow` is the workflow values
// or nothing; `request_values` those of ManifestRequestValues.
zolvex::Result<Value> ManifestRequestVariables(const std::vector<ManifestVariable>& variables,
                                               const Value& workflow, const Value& request_values,
                                               EvalBudget& budget);

// Runs the validations for a create request; the first false assertion
// fails with its message, trimmed. `vars` may be null (no "vars" in the
// environment). Draft tasks (a non-blank "draft_task_id" in Extra) pass.
zolvex::Status ValidateManifestRequest(const std::vector<ManifestValidation>& validations,
                                       const Value* vars, const Value& workflow,
                                       const GenerationRequest& request,
                                       const Value& request_values, EvalBudget& budget);

}  // namespace zolvex::protocol
