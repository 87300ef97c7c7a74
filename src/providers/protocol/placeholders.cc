/*
 * Walks a copy of a JSON value with an explicit stack and checks or replaces the texts that begin
 * with "resource:". A table from storage key to replacement is built first; in checking mode a key
 * maps to itself, so the same walk leaves such texts as they were. An object is checked or
 * rewritten before its members are put on the stack. Any refusal returns at once, and the
 * half-changed copy is dropped.
 */
#include "providers/protocol/placeholders.h"

#include <unordered_map>

#include "base/kernel/app_error.h"
#include "base/kernel/text.h"
#include "providers/protocol/value.h"

namespace zolvex::protocol {
namespace {

constexpr std::string_view kPlaceholderPrefix = "resource:";

using PermittedTable = std::unordered_map<std::string, std::string>;

// The bare error converts to a Status as well as to any Result, so the helpers share it whatever
// they return.
std::unexpected<Error> Refuse(const char* message) { return Fail(NewAppError(400, message)); }

bool IsPlaceholder(const json::value* v) {
  return v != nullptr && v->is_string() &&
         std::string_view(v->get_string()).starts_with(kPlaceholderPrefix);
}

bool IsTextEqual(const json::value* v, std::string_view word) {
  return v != nullptr && v->is_string() && std::string_view(v->get_string()) == word;
}

// The checks of a stored plan's object: every image part names a
// permitted image and no image data is written inline.
zolvex::Status CheckPlanObject(const json::object& object, const PermittedTable& table) {
  // A candidate that stays null means the object is no image part or has no address; that is not
  // refused here.
  const json::value* type = JsonFind(object, "type");
  const json::value* candidate = nullptr;
  if (IsTextEqual(type, "image_url") || IsTextEqual(type, "input_image")) {
    candidate = JsonFind(object, "image_url");
  } else if (IsTextEqual(type, "image")) {
    // A missing source, or one that is not an object, is read as an empty object. Its type is then
    // not "url", so the image is refused rather than passed over.
    static const json::object kEmpty;
    const json::value* source_value = JsonFind(object, "source");
    const json::object& source =
        source_value != nullptr && source_value->is_object() ? source_value->get_object() : kEmpty;
    if (!IsTextEqual(JsonFind(source, "type"), "url")) return Refuse("规划图片必须使用资源占位");
    candidate = JsonFind(source, "url");
  }
  // The address may be the member itself or sit one level down: {"url":"resource:r1"} is unwrapped
  // to "resource:r1".
  if (candidate != nullptr && candidate->is_object()) {
    candidate = JsonFind(candidate->get_object(), "url");
  }
  if (candidate != nullptr && !candidate->is_null()) {
    // Table keys begin with "resource:", so a web address or an inline data URL fails this lookup
    // too, as does a number or a list.
    if (!candidate->is_string() || !table.contains(std::string(candidate->get_string()))) {
      return Refuse("规划图片不在获准资源清单");
    }
  }
  if (const json::value* file = JsonFind(object, "fileData");
      file != nullptr && file->is_object()) {
    const json::value* uri = JsonFind(file->get_object(), "fileUri");
    // A missing or non-text fileUri becomes the empty text. That cannot be a key of the table, so
    // such a reference is refused.
    std::string key = uri != nullptr && uri->is_string() ? std::string(uri->get_string()) : "";
    if (!table.contains(key)) return Refuse("规划图片不在获准资源清单");
  }
  // Any value but null is refused, even an empty object.
  if (const json::value* inline_data = JsonFind(object, "inlineData");
      inline_data != nullptr && !inline_data->is_null()) {
    return Refuse("规划图片不能持久化内嵌数据");
  }
  return Ok();
}

// The image data a placeholder of a rewritten image part stands for.
zolvex::Result<DataURLParts> PermittedImageData(const json::value& placeholder,
                                                const PermittedTable& table) {
  // The placeholder must be a text, which callers establish with IsPlaceholder.
  auto it = table.find(std::string(placeholder.get_string()));
  if (it == table.end()) return Refuse("模型图片未获准");
  // An image known only by a web address is permitted but has no data to inline, so it is refused
  // here.
  DataURLParts parts = SplitDataURL(it->second);
  if (!parts.is_image) return Refuse("模型图片需要可读取的图片数据");
  return parts;
}

// Rewrites the URL-source and file-reference forms of an object about to
// be sent. Whether the object is finished (replaced whole, not walked).
zolvex::Result<bool> ResolveModelObject(json::value& node, const PermittedTable& table) {
  json::object& object = node.get_object();
  const json::value* url = JsonFind(object, "url");
  if (IsTextEqual(JsonFind(object, "type"), "url") && IsPlaceholder(url)) {
    auto parts = PermittedImageData(*url, table);
    if (!parts) return Fail(parts.error());
    // This assignment destroys the object that "object" and "url" refer to, so neither may be used
    // after it. The parts are separate copies taken beforehand.
    node = json::object{{"type", "base64"},
                        {"media_type", std::move(parts->media_type)},
                        {"data", std::move(parts->payload)}};
    return true;
  }
  const json::value* file = JsonFind(object, "fileData");
  if (file != nullptr && file->is_object()) {
    const json::value* uri = JsonFind(file->get_object(), "fileUri");
    if (IsPlaceholder(uri)) {
      auto parts = PermittedImageData(*uri, table);
      if (!parts) return Fail(parts.error());
      // The erase ends the use of "file" and "uri"; the parts were copied out before it. Other
      // members of the object stay, and returning false lets the walk go on to them.
      object.erase("fileData");
      object["inlineData"] = json::object{{"mimeType", std::move(parts->media_type)},
                                          {"data", std::move(parts->payload)}};
    }
  }
  return false;
}

}  // namespace

DataURLParts SplitDataURL(std::string_view text) {
  if (!text.starts_with("data:")) return {};
  std::string_view rest = text.substr(5);
  constexpr std::string_view kMarker = ";base64,";
  // For "data:image/png;base64,AAAA" the rest has the marker at 9, so the media type is its first
  // 9 characters and the payload starts at 9 + 8 = 17. Parameters before the marker stay in the
  // media type, and an empty payload is accepted.
  size_t at = rest.find(kMarker);
  if (at == std::string_view::npos) return {};
  std::string_view media_type = rest.substr(0, at);
  if (!media_type.starts_with("image/")) return {};
  return {std::string(media_type), std::string(rest.substr(at + kMarker.size())), true};
}

zolvex::Result<json::value> ResolveProtocolPlaceholders(const std::vector<MediaRef>& permitted,
                                                        const json::value& value, bool resolve) {
  if (value.is_null()) return value;
  // A request about to be sent usually names no stored image; then the
  // permitted list does not matter and the value goes out as it is.
  if (resolve && WriteJson(value).find("\"resource:") == std::string::npos) return value;

  PermittedTable table;
  // From here on the whole list must be in order, including images the value does not name: one
  // key without the prefix, or in resolving mode one image without a replacement, refuses the
  // request.
  for (const MediaRef& ref : permitted) {
    if (!std::string_view(ref.storage_key).starts_with(kPlaceholderPrefix)) {
      return Refuse("规划图片必须引用当前账号资源");
    }
    std::string replacement = ref.storage_key;
    if (resolve) {
      // The data URL comes before the address because image parts that are inlined need the data;
      // an address can only stand in for a plain text.
      replacement = FirstNonEmpty({ref.data_url, ref.url});
      if (replacement.empty()) return Refuse("规划图片尚未读取成功");
    }
    // When a storage key is listed twice, the later entry wins.
    table.insert_or_assign(ref.storage_key, std::move(replacement));
  }

  json::value copy = value;
  NumbersToDoubles(copy);
  // The stack holds pointers into the copy. They stay valid because a node is changed or replaced
  // before its children are pushed, and not afterwards.
  std::vector<json::value*> todo = {&copy};
  while (!todo.empty()) {
    json::value* node = todo.back();
    todo.pop_back();
    if (node->is_string()) {
      std::string_view text = node->get_string();
      // The whole text must be a key: "see resource:r1" is left alone, while "resource:r1 x" is
      // looked up as written and refused unless listed. Member names are not examined.
      if (!text.starts_with(kPlaceholderPrefix)) continue;
      auto it = table.find(std::string(text));
      if (it == table.end()) return Refuse("模型协议引用了未获准的图片");
      *node = it->second;
    } else if (node->is_array()) {
      for (json::value& element : node->get_array()) todo.push_back(&element);
    } else if (node->is_object()) {
      if (!resolve) {
        if (auto checked = CheckPlanObject(node->get_object(), table); !checked) {
          return Fail(checked.error());
        }
      } else {
        auto finished = ResolveModelObject(*node, table);
        if (!finished) return Fail(finished.error());
        // A node replaced by its base64 form holds no more placeholders, so its members are not
        // walked.
        if (*finished) continue;
      }
      for (auto& member : node->get_object()) todo.push_back(&member.value());
    }
  }
  return copy;
}

}  // namespace zolvex::protocol
