/*
 * Turns a model's raw answer into a checked JSON value or a refusal with a message.
 * CheckPromptTemplateResult finds the operation's definition and the answer text;
 * CheckWithDefinition then uses the operation's row in kChecks to extract the JSON, run the check
 * on it and parse the value to hand on. The single checks decode their text themselves, so they
 * also work when called directly. Chapter assets that hold characters go through the
 * character_extract row as well, which puts the cards of both operations under the same rules.
 */
#include "library/prompts/result_validation.h"

#include <boost/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "library/prompts/json_extract.h"
#include "library/prompts/prompt_template.h"

namespace zolvex::prompts {
namespace {

// "<prefix><cause>", with the cause kept along the chain.
Error Prefixed(std::string prefix, const Error& cause) {
  return Error::WithIdentity(Error::New(std::move(prefix) + cause.Text()), cause);
}

// Shared and static because ObjectListMember hands out its address; a local object would be gone
// by the time the caller reads the list.
const json::object& EmptyObject() {
  static const json::object empty;
  return empty;
}

// A member that must be a string when present; missing or null is "".
Result<std::string> StringMember(const json::object& o, std::string_view key) {
  // The two failures stay apart: a wrong type is an error here, while a missing member becomes ""
  // and is caught by the caller's later blank check, which has its own message.
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string())
    return Fail(std::string(key) + ": 应为字符串，实际是 " + std::string(JsonKindName(*v)));
  return std::string(v->as_string());
}

// A member that must be a list of objects when present; nullopt when it is
// missing or null. Null items read as empty objects.
Result<std::optional<std::vector<const json::object*>>> ObjectListMember(const json::object& o,
                                                                         std::string_view key) {
  const json::value* v = o.if_contains(key);
  // Nullopt is not the same as an empty list: callers report a missing list and a list without
  // items with different messages.
  if (v == nullptr || v->is_null()) return std::optional<std::vector<const json::object*>>();
  if (!v->is_array()) {
    return Fail(std::string(key) + ": 应为对象数组，实际是 " + std::string(JsonKindName(*v)));
  }
  // The pointers refer into `o`, so the decoded root must outlive the returned list.
  std::vector<const json::object*> out;
  for (const json::value& item : v->as_array()) {
    if (item.is_null()) {
      out.push_back(&EmptyObject());
    } else if (item.is_object()) {
      out.push_back(&item.as_object());
    } else {
      return Fail(std::string(key) + ": 数组元素应为对象，实际是 " +
                  std::string(JsonKindName(item)));
    }
  }
  return std::optional(std::move(out));
}

Result<json::object> DecodeObject(std::string_view json_text) {
  ZX_ASSIGN_OR_RETURN(json::value v, ParseJson(json_text));
  if (!v.is_object()) return Fail("顶层应为对象，实际是 " + std::string(JsonKindName(v)));
  return std::move(v.as_object());
}

// The key alone counts, so a card whose name is null still passes. Used for bare lists, where no
// "characters" key says that the objects are cards.
bool LooksLikeCharacterCard(const json::value& v) {
  return v.is_object() && v.as_object().contains("name");
}

// Lists inside lists, and wrappers holding their own "characters" list,
// opened up into one flat list of objects; anything else is dropped. Walks
// with its own stack, so a deeply nested answer cannot exhaust the thread's.
json::array FlattenCharacterCardValues(const json::array& list) {
  json::array out;
  // Each entry is a list and the index of its next item. An inner list is finished before its
  // parent goes on, which keeps the cards in reading order: [[a],[[b]],c] gives a, b, c.
  std::vector<std::pair<const json::array*, size_t>> stack{{&list, 0}};
  while (!stack.empty()) {
    auto& [arr, index] = stack.back();
    if (index >= arr->size()) {
      stack.pop_back();
      continue;
    }
    // The index must advance before anything is pushed: emplace_back may move the stack's storage,
    // after which `arr` and `index` dangle. `item` stays valid, since it refers into the JSON and
    // not into the stack.
    const json::value& item = (*arr)[index++];
    if (item.is_array()) {
      stack.emplace_back(&item.as_array(), 0);
    } else if (item.is_object()) {
      // A wrapper is replaced by its inner list, so its other members are lost. An object whose
      // "characters" is not a list is kept as a card.
      const json::value* inner = item.as_object().if_contains("characters");
      if (inner != nullptr && inner->is_array()) {
        stack.emplace_back(&inner->as_array(), 0);
      } else {
        out.push_back(item);
      }
    }
  }
  return out;
}

// Replaces "characters" in place and keeps the members beside it, which the chapter assets need
// for their scenes and props.
std::string NormalizeCharacterBreakdownObject(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed || !parsed->is_object()) return std::string(text);
  json::object& o = parsed->as_object();
  json::value* characters = o.if_contains("characters");
  if (characters == nullptr) return std::string(text);
  if (characters->is_array()) {
    *characters = FlattenCharacterCardValues(characters->as_array());
  } else if (characters->is_object()) {
    // Cards keyed by their names.
    json::array cards;
    // The values are not filtered or flattened here. {"甲":"a card"} becomes ["a card"], which
    // ObjectListMember then refuses as a non-object.
    for (const auto& member : characters->as_object()) cards.push_back(member.value());
    *characters = std::move(cards);
  } else {
    return std::string(text);
  }
  return WriteJson(*parsed, {.sort_keys = true});
}

// Declared ahead because the calls form a ring: kChecks points at ValidateChapterAssetsResult,
// which calls this function, which reads kChecks through CheckWithDefinition.
Status ValidateWithDefinition(const PromptOperationDefinition& definition, std::string_view answer);

const PromptOperationDefinition* Definition(std::string_view operation) {
  // Built on the first call and kept until exit, so a pointer into the list remains usable after
  // the return.
  static const std::vector<PromptOperationDefinition> definitions = DefaultPromptDefinitions();
  return FindPromptDefinition(definitions, operation);
}

}  // namespace

std::string NormalizeCharacterBreakdownRootJSON(std::string_view json_text) {
  std::string_view text = TrimSpace(json_text);
  if (text.empty()) return std::string(json_text);
  // The first character picks the path: a bare list has to be wrapped in a new root, while
  // anything else is treated as an object that may already have "characters".
  if (text.front() != '[') return NormalizeCharacterBreakdownObject(text);
  auto parsed = ParseJson(text);
  if (!parsed || !parsed->is_array()) return std::string(json_text);
  json::array cards;
  for (json::value& v : FlattenCharacterCardValues(parsed->as_array())) {
    // Drops objects without a name from a bare list, so [{"role":"x"}] ends as an empty list and
    // is reported as no characters found, not as a card lacking "name".
    if (LooksLikeCharacterCard(v)) cards.push_back(std::move(v));
  }
  json::object root;
  root["characters"] = std::move(cards);
  return WriteJson(root);
}

Status ValidateCharacterExtractResult(std::string_view json_text) {
  // Normalising first lets one set of rules cover the loose shapes, and makes the card numbers in
  // messages count the flattened list.
  const std::string normalized = NormalizeCharacterBreakdownRootJSON(json_text);
  auto root = DecodeObject(normalized);
  if (!root) return Fail(Prefixed("角色卡提取返回的 JSON 无法解析：", root.error()));
  auto characters = ObjectListMember(*root, "characters");
  if (!characters) return Fail(Prefixed("角色卡提取返回的 JSON 无法解析：", characters.error()));
  if (!characters->has_value()) return Fail("角色卡提取结果缺少 characters 数组");
  if ((*characters)->empty()) return Fail("角色卡提取结果没有识别到任何角色，请调整正文或重新提取");
  static constexpr std::string_view kCardKeys[] = {
      "name",          "aliases",     "role",       "appearance",        "clothing",
      "physique",      "personality", "props",      "consistencyPrompt", "multiViewPrompt",
      "voiceLanguage", "voiceAge",    "voiceTimbre"};
  int number = 0;
  for (const json::object* card : **characters) {
    ++number;
    // Presence is enough; null or a value of another type passes. A null card among cards keyed by
    // name reads as an empty object: {"characters":{"甲":null}} is refused because card 1 lacks
    // "name".
    for (std::string_view key : kCardKeys) {
      if (!card->contains(key)) {
        return Fail("角色卡提取结果中第 " + std::to_string(number) + " 个角色缺少字段 " +
                    std::string(key));
      }
    }
  }
  return Ok();
}

Status ValidateChapterAssetsResult(std::string_view json_text) {
  constexpr std::string_view kPrefix = "章节资产提取 JSON 无法解析：";
  auto root = DecodeObject(json_text);
  if (!root) return Fail(Prefixed(std::string(kPrefix), root.error()));
  std::optional<std::vector<const json::object*>> lists[3];
  const std::string_view keys[3] = {"characters", "scenes", "props"};
  // The types of all three lists are settled before a missing one is reported, so {"scenes":"x"}
  // gives the unreadable-JSON message although characters and props are absent.
  for (int i = 0; i < 3; ++i) {
    auto list = ObjectListMember(*root, keys[i]);
    if (!list) return Fail(Prefixed(std::string(kPrefix), list.error()));
    lists[i] = std::move(*list);
  }
  for (const auto& list : lists) {
    if (!list) return Fail("章节资产提取结果必须包含 characters、scenes 和 props 数组");
  }
  // Starts at 1 because index 0 holds the characters, which have their own rules below. Scenes and
  // props are held to more than presence: each of the three keys must be a string that is not
  // blank.
  for (int i = 1; i < 3; ++i) {
    for (const json::object* item : *lists[i]) {
      for (std::string_view key : {"name", "description", "prompt"}) {
        const json::value* v = item->if_contains(key);
        if (v == nullptr || !v->is_string() || TrimSpace(v->as_string()).empty()) {
          return Fail("章节场景或道具缺少有效的 " + std::string(key));
        }
      }
    }
  }
  // A chapter may have no characters, but the character check refuses an empty list, so that case
  // has to return before it.
  if (lists[0]->empty()) return Ok();
  return ValidateWithDefinition(*Definition("character_extract"), json_text);
}

Status ValidateShortDramaOutlineResult(std::string_view json_text) {
  constexpr std::string_view kPrefix = "短剧大纲 JSON 无法解析：";
  auto root = DecodeObject(json_text);
  if (!root) return Fail(Prefixed(std::string(kPrefix), root.error()));
  auto title = StringMember(*root, "title");
  auto synopsis = StringMember(*root, "synopsis");
  auto chapters = ObjectListMember(*root, "chapters");
  // Goes through the errors in the order title, synopsis, chapters, so the first of several wrong
  // types is the one reported.
  for (const Error* e : {title ? nullptr : &title.error(), synopsis ? nullptr : &synopsis.error(),
                         chapters ? nullptr : &chapters.error()}) {
    if (e != nullptr) return Fail(Prefixed(std::string(kPrefix), *e));
  }
  struct Chapter {
    std::string title, content;
  };
  // The chapters are decoded before any blank check, so a wrong type outranks an empty field:
  // {"title":"","chapters":[{"title":1}]} is reported as unreadable JSON, not as a missing title.
  std::vector<Chapter> decoded;
  if (chapters->has_value()) {
    for (const json::object* c : **chapters) {
      auto t = StringMember(*c, "title");
      if (!t) return Fail(Prefixed(std::string(kPrefix), t.error()));
      auto body = StringMember(*c, "content");
      if (!body) return Fail(Prefixed(std::string(kPrefix), body.error()));
      decoded.push_back({std::move(*t), std::move(*body)});
    }
  }
  if (TrimSpace(*title).empty()) return Fail("短剧大纲缺少 title");
  if (TrimSpace(*synopsis).empty()) return Fail("短剧大纲缺少 synopsis");
  if (!chapters->has_value()) return Fail("短剧大纲缺少 chapters 数组");
  if (decoded.empty()) return Fail("短剧大纲没有生成任何章节");
  for (size_t i = 0; i < decoded.size(); ++i) {
    if (TrimSpace(decoded[i].title).empty() || TrimSpace(decoded[i].content).empty()) {
      return Fail("短剧大纲第 " + std::to_string(i + 1) + " 章缺少 title 或 content");
    }
  }
  return Ok();
}

Status ValidateSkillDraftResult(std::string_view json_text) {
  constexpr std::string_view kPrefix = "技能草稿 JSON 无法解析：";
  auto root = DecodeObject(json_text);
  if (!root) return Fail(Prefixed(std::string(kPrefix), root.error()));
  constexpr std::string_view kKeys[] = {"skillName", "tag", "description", "instruction"};
  std::string values[4];
  // Two passes, types first and then blanks: {"skillName":"","tag":5} is refused for the type of
  // tag, not for the empty skillName. The tag may be any text that is not blank.
  for (int i = 0; i < 4; ++i) {
    auto v = StringMember(*root, kKeys[i]);
    if (!v) return Fail(Prefixed(std::string(kPrefix), v.error()));
    values[i] = std::move(*v);
  }
  for (int i = 0; i < 4; ++i) {
    if (TrimSpace(values[i]).empty()) return Fail("技能草稿缺少 " + std::string(kKeys[i]));
  }
  return Ok();
}

namespace {

// One row per operation whose answer is checked. A null `check` means that any JSON value found in
// the answer is enough.
struct Check {
  std::string_view operation;
  std::string_view preferred_key;  // empty: the first JSON value
  Status (*check)(std::string_view);
  // The cards of a character list are read in one shape by the check; the
  // value handed on is that shape.
  bool normalizes_characters;
};
constexpr Check kChecks[] = {
    {"skill_draft", "skillName", &ValidateSkillDraftResult, false},
    {"character_extract", "characters", &ValidateCharacterExtractResult, true},
    {"chapter_assets_extract", "characters", &ValidateChapterAssetsResult, true},
    {"short_drama_outline", "chapters", &ValidateShortDramaOutlineResult, false},
    {"storyboard_plan", "", nullptr, false},
    {"storyboard_repair", "", nullptr, false},
};

Result<std::optional<json::value>> CheckWithDefinition(const PromptOperationDefinition& definition,
                                                       std::string_view answer) {
  const Check* check = nullptr;
  for (const Check& c : kChecks) {
    if (c.operation == definition.operation) check = &c;
  }
  // No row means nothing to check: an empty optional, which callers must tell apart from an error.
  if (check == nullptr) return std::optional<json::value>();
  // The preferred key steers extraction to the value that carries it, so a small object quoted
  // earlier in the answer is not taken for the result.
  auto extracted = check->preferred_key.empty()
                       ? ExtractJSONText(answer)
                       : ExtractPreferredJSONText(answer, check->preferred_key);
  if (!extracted) {
    return Fail(
        Prefixed(definition.label + " 返回内容不符合受保护 JSON 契约：", extracted.error()));
  }
  // Runs on the extracted text before normalisation, and its message goes out without the
  // operation's label; the label is put before extraction failures.
  if (check->check != nullptr) ZX_RETURN_IF_ERROR(check->check(*extracted));
  // The extracted text parsed once already, and normalisation writes JSON.
  ZX_ASSIGN_OR_RETURN(
      json::value value,
      ParseJson(check->normalizes_characters ? NormalizeCharacterBreakdownRootJSON(*extracted)
                                             : *extracted));
  return std::optional(std::move(value));
}

Status ValidateWithDefinition(const PromptOperationDefinition& definition,
                              std::string_view answer) {
  auto checked = CheckWithDefinition(definition, answer);
  if (!checked) return Fail(checked.error());
  return Ok();
}

}  // namespace

Result<std::optional<json::value>> CheckPromptTemplateResult(std::string_view operation,
                                                             const json::object* result) {
  const PromptOperationDefinition* definition = Definition(operation);
  if (definition == nullptr || definition->output_type != "json") {
    return std::optional<json::value>();
  }
  // Stays empty when the result is null or its "text" is missing or not a string. Extraction then
  // finds no JSON, so a checked operation is refused and does not pass by default.
  std::string_view answer;
  if (result != nullptr) {
    const json::value* text = result->if_contains("text");
    if (text != nullptr && text->is_string()) answer = text->as_string();
  }
  return CheckWithDefinition(*definition, answer);
}

Status ValidatePromptTemplateResult(std::string_view operation, const json::object* result) {
  auto checked = CheckPromptTemplateResult(operation, result);
  if (!checked) return Fail(checked.error());
  return Ok();
}

}  // namespace zolvex::prompts
