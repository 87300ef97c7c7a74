/*
 * Handles named values that a manifest computes once and its templates then read through "$ref".
 * ValidateManifestVariables checks names and references without evaluating anything. At request
 * time ManifestRequestVariables evaluates the values in declared order, each seeing only those
 * before it, and returns them as one object. ValidateManifestRequest evaluates the assertions
 * against an environment that can hold such an object. Both evaluating functions draw on a step
 * budget supplied by the caller.
 */
#include "providers/protocol/manifest_variables.h"

#include <re2/re2.h>

#include <set>

#include "base/kernel/text.h"
#include "base/kernel/utf8.h"

namespace zolvex::protocol {
namespace {

const RE2& IdentifierPattern() {
  // Compiled once and never destroyed, so it stays usable during program shutdown. Dots are
  // excluded from names, which lets a reference be cut at its first dot without ambiguity.
  static const RE2* pattern = new RE2("^[A-Za-z_][A-Za-z0-9_]*$");
  return *pattern;
}

// Every "$ref" to "vars.<name>" in the template must name a known variable.
// Walks without recursion: templates are outside input.
zolvex::Status CheckReferences(const Value& root, const std::set<std::string, std::less<>>& known) {
  // Holds pointers into the template, which must not change during the walk. The last child pushed
  // is examined first, so with several bad references the one reported need not be the first
  // written.
  std::vector<const Value*> pending{&root};
  while (!pending.empty()) {
    const Value* v = pending.back();
    pending.pop_back();
    if (v->IsList()) {
      for (const Value& x : v->AsList()) pending.push_back(&x);
      continue;
    }
    if (!v->IsObject()) continue;
    if (const Value* ref = v->Find("$ref"); ref && ref->IsText()) {
      std::string_view path = ref->AsText();
      if (path.size() > 4 && path.starts_with("vars.")) {
        std::string_view name = path.substr(5);
        // Only the first name is looked up: "vars.size.width" needs `size` to be declared. "vars."
        // alone gives an empty name, which is never known.
        name = name.substr(0, name.find('.'));
        if (!known.contains(name)) {
          return Fail("unknown or forward provider variable " + QuoteText(name));
        }
      }
    }
    // Members are walked even when the object holds a "$ref", so references nested beside it are
    // checked as well.
    for (const Value::Member& m : v->AsObject()) pending.push_back(&m.value);
  }
  return Ok();
}

// Absent variables or workflow leave their key out altogether instead of adding an empty value.
Value Environment(const Value& request_values, const Value* vars, const Value& workflow) {
  Value::Object env = {{"request", request_values}};
  if (vars != nullptr) env.push_back({"vars", *vars});
  if (!workflow.IsNothing()) env.push_back({"workflow", workflow});
  return Value::MakeObject(std::move(env));
}

}  // namespace

bool ValidManifestVariableName(std::string_view name) {
  return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), IdentifierPattern());
}

zolvex::Status ValidateManifestVariables(const std::vector<ManifestVariable>& variables,
                                         const std::vector<Value>& further_templates) {
  std::set<std::string, std::less<>> known;
  for (const ManifestVariable& v : variables) {
    if (!ValidManifestVariableName(v.name) || v.value.IsNothing()) {
      return Fail("provider variable requires a simple name and value");
    }
    if (known.contains(v.name)) return Fail("duplicate provider variable " + QuoteText(v.name));
    // The variable's own name is added only after this check, so a reference to itself or to a
    // later variable is refused. This also rules out cycles.
    ZX_RETURN_IF_ERROR(CheckReferences(v.value, known));
    known.insert(v.name);
  }
  for (const Value& t : further_templates) ZX_RETURN_IF_ERROR(CheckReferences(t, known));
  return Ok();
}

zolvex::Result<Value> ManifestRequestVariables(const std::vector<ManifestVariable>& variables,
                                               const Value& workflow, const Value& request_values,
                                               EvalBudget& budget) {
  // Kept in declaration order; the set beside it serves only to find repeats.
  Value::Object vars;
  std::set<std::string, std::less<>> seen;
  for (const ManifestVariable& v : variables) {
    if (!ValidManifestVariableName(v.name)) return Fail("provider variable requires a simple name");
    if (!seen.insert(v.name).second) {
      return Fail("duplicate provider variable " + QuoteText(v.name));
    }
    // Each variable sees a fresh object of those before it; copying it is
    // work like any other, so many variables run into the step budget.
    ZX_RETURN_IF_ERROR(budget.Step(static_cast<int64_t>(vars.size())));
    Value so_far = Value::MakeObject(vars);
    auto value =
        EvaluateManifestValue(v.value, Environment(request_values, &so_far, workflow), budget);
    if (!value) return Fail(Error::Wrap("provider variable " + v.name, value.error()));
    // A variable that gives nothing is still declared: a later one of the
    // same name is a repeat.
    vars.push_back({v.name, std::move(*value)});
  }
  return Value::MakeObject(std::move(vars));
}

zolvex::Status ValidateManifestRequest(const std::vector<ManifestValidation>& validations,
                                       const Value* vars, const Value& workflow,
                                       const GenerationRequest& request,
                                       const Value& request_values, EvalBudget& budget) {
  // A request that carries a nonblank text draft task id skips the assertions altogether. A blank
  // string or a value of another type does not.
  if (auto it = request.extra.find("draft_task_id");
      it != request.extra.end() && it->value().is_string() &&
      !TrimSpace(std::string_view(it->value().get_string())).empty()) {
    return Ok();
  }
  if (validations.empty()) return Ok();
  // Built once and shared by all assertions, as is the budget, so a costly early assertion leaves
  // fewer steps for the later ones.
  Value env = Environment(request_values, vars, workflow);
  for (const ManifestValidation& v : validations) {
    auto result = EvaluateManifestValue(v.assertion, env, budget);
    if (!result) {
      // The cause stays reachable for callers that look for the budget
      // errors.
      return Fail(Error::WithIdentity(
          Error::New("协议参数校验表达式错误：" + result.error().Text()), result.error()));
    }
    // An assertion that evaluates but is not truthy gives the manifest's own message, and the
    // first such assertion ends the check.
    if (!ManifestTruthy(*result)) return Fail(Trim(v.message));
  }
  return Ok();
}

}  // namespace zolvex::protocol
