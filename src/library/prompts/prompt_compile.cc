/*
 * Checks a template's placeholders against its operation's declared ones and fills them in.
 * Rendering validates first, so an undeclared placeholder fails before anything is replaced.
 * Substitution then follows the order of the definition's variables, not their order in the text.
 */
#include "library/prompts/prompt_compile.h"

#include <re2/re2.h>

#include <algorithm>
#include <set>
#include <vector>

#include "base/kernel/text.h"
#include "base/kernel/utf8.h"

namespace zolvex::prompts {
namespace {

// Matches "{{", at least one character that is no brace, and "}}". "{{}}" is therefore not a
// placeholder and passes the check as plain text.
const RE2& PlaceholderPattern() {
  static const RE2 pattern(R"((\{\{[^{}]+\}\}))");
  return pattern;
}

// The search resumes behind each replaced piece, so a value that contains `from` is not expanded
// again and the loop ends.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  size_t pos = 0;
  for (size_t hit = text.find(from); hit != std::string::npos; hit = text.find(from, pos)) {
    out.append(text, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  // `from` is not empty, so any hit moves `pos` past 0; 0 means no hit and the text stays as it
  // is.
  if (pos == 0) return;
  out.append(text, pos);
  text = std::move(out);
}

}  // namespace

Error InvalidArgument(std::string message) {
  return NewAppError(400, std::move(message)).ToError();
}

Status ValidatePromptPlaceholders(std::string_view text,
                                  const PromptOperationDefinition& definition) {
  std::set<std::string_view> allowed;
  for (const PromptTemplateVariable& v : definition.variables) allowed.insert(v.placeholder);
  std::set<std::string> unsupported;  // ordered by bytes, repeats dropped
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  // Each match moves `input` past itself, which is what ends the loop.
  while (RE2::FindAndConsume(&input, PlaceholderPattern(), &match)) {
    std::string_view found(match.data(), match.size());
    if (!allowed.contains(found)) unsupported.emplace(found);
  }
  if (unsupported.empty()) return Ok();
  std::string list;
  for (const std::string& p : unsupported) {
    if (!list.empty()) list += "、";
    list += p;
  }
  return Fail(InvalidArgument("模板包含不支持的变量：" + list));
}

Result<std::string> RenderPromptTemplate(std::string_view text, const PromptVariables& variables,
                                         const PromptOperationDefinition& definition) {
  ZX_RETURN_IF_ERROR(ValidatePromptPlaceholders(text, definition));
  std::string out(text);
  for (const PromptTemplateVariable& v : definition.variables) {
    std::string_view key = v.placeholder;
    // Variables are keyed by the bare name: "{{title}}" is looked up as "title".
    if (key.starts_with("{{")) key.remove_prefix(2);
    if (key.ends_with("}}")) key.remove_suffix(2);
    auto it = variables.find(std::string(key));
    // Works on the text so far: if an earlier variable's value contains a later placeholder, that
    // one is filled in too.
    ReplaceAll(out, v.placeholder, it == variables.end() ? std::string() : Trim(it->second));
  }
  return Trim(out);
}

}  // namespace zolvex::prompts
