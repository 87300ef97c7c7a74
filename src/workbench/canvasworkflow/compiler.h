// The workflow compiler: checks a definition and turns every generation
// step into a recipe (the complete request of its source task, or a fresh
// one for a new step, with the node's model and parameters applied and the
// bindings that say what each upstream node replaces), and every character
// replacement step into a recipe of its chosen model. It also collects the
// stored resources the template depends on, each checked to be ready.
//
// A plain function over the compile port; it writes nothing and holds no
// lock. A stored template lets unchanged steps keep their earlier recipes.
// Every refusal of its own is a 400 "invalid_argument" AppError.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "base/kernel/error.h"
#include "store/model/project_records.h"
#include "workbench/canvasworkflow/compile_host.h"
#include "workbench/canvasworkflow/definition.h"
#include "workbench/canvasworkflow/recipe.h"

namespace zolvex::canvasworkflow {

struct Compilation {
  RecipesByNode recipes;
  std::set<std::string> references;
};

Result<Compilation> Compile(const CompileHost& host, std::string_view user_id,
                            const model::ZadavuWorkflow* stored, const Definition& definition);

// What the template store keeps of a compile; never written as JSON.
struct Compiled {
  std::string cipher;  // the sealed recipe map; empty when sealing was not asked for
  Definition presented;
  std::set<std::string> references;
};

// How the editor shows a compiled definition. Without one the definition
// is presented as it was given.
using PresentCompiled = std::function<Definition(const Definition&, const RecipesByNode&)>;

// A compile as the template store asks for it: the referenced resources,
// the presented definition and, with `seal`, the sealed recipes. A compile
// or sealing failure gives nothing but the error, so recipes in clear never
// leave here.
Result<Compiled> CompileTemplate(const CompileHost& host, std::string_view user_id,
                                 const Definition& definition, const model::ZadavuWorkflow* base,
                                 bool seal, const PresentCompiled& present = {});

// The recipe map sealed with the workspace key, as a template stores it.
Result<std::string> SealRecipes(const CompileHost& host, const RecipesByNode& recipes);

// The upscale service's model id of an upscale model name; empty for a
// name it does not know.
std::string UpscaleModelID(std::string_view name);

}  // namespace zolvex::canvasworkflow
