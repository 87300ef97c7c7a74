#include "library/prompts/prompt_json.h"

#include <boost/json.hpp>

#include "store/sqldb/record.h"

namespace zolvex::prompts {

json::object PromptOperationDefinitionJson(const PromptOperationDefinition& d) {
  json::object o;
  o["operation"] = d.operation;
  o["label"] = d.label;
  o["category"] = d.category;
  o["description"] = d.description;
  o["outputType"] = d.output_type;
  if (!d.schema_key.empty()) o["schemaKey"] = d.schema_key;
  json::array variables;
  for (const PromptTemplateVariable& v : d.variables) {
    variables.emplace_back(json::object{{"label", v.label}, {"placeholder", v.placeholder}});
  }
  o["variables"] = std::move(variables);
  o["outputContract"] = d.output_contract;
  return o;
}

json::object UserPromptPreferenceJson(const UserPromptPreference& p) {
  json::object o;
  o["definition"] = PromptOperationDefinitionJson(p.definition);
  o["template"] = p.prompt_template ? sqldb::ToJson(*p.prompt_template) : json::value(nullptr);
  if (p.customization) o["customization"] = sqldb::ToJson(*p.customization);
  o["outdated"] = p.outdated;
  // What compilation falls back to while no template is active: a page
  // that renders an operation itself (the video prompt, which the executor
  // never compiles) needs the same text.
  o["defaultContent"] = p.definition.default_content;
  return o;
}

}  // namespace zolvex::prompts
