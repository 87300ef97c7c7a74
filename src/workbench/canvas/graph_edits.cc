/*
 * Edits a canvas document as a tree of JSON values: adds nodes, patches the fields of one node and
 * connects two nodes. The editing service calls share one path: they refuse a missing revision,
 * load the stored row as an object, change that object, and save it under the revision the caller
 * read. Node sizes, patchable fields and connection rules come from the built-in capability
 * registry. A loaded document lives in an arena shared by its values, and pointers into it hold
 * only while the containers they point into are not restructured.
 */
#include "workbench/canvas/graph_edits.h"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value_stack.hpp>
#include <set>

#include "base/kernel/json.h"
#include "base/kernel/json_writer.h"
#include "base/kernel/random.h"
#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "base/kernel/utf8.h"
#include "providers/capability/registry.h"
#include "store/repository/canvas/canvas_store.h"
#include "workbench/canvas/document.h"
#include "workbench/canvas/errors.h"
#include "workbench/canvas/service.h"

namespace zolvex::canvas {
namespace {

// These sizes stand in where the registry gives a type no positive default of its own.
constexpr double kDefaultNodeWidth = 320;
constexpr double kDefaultNodeHeight = 220;
constexpr double kNodeGap = 60;
// The leftmost x a new node can get, also used on an empty canvas; new nodes share the row at
// kRowY.
constexpr double kFirstColumn = 120;
constexpr double kRowY = 160;

capability::Registry& NodeTypes() { return capability::BuiltinRegistry(); }

// Digits come out lowest first, so each goes in at the front: 36 gives "0", then 1 before it,
// "10". Zero needs its own answer because the loop would leave an empty string.
std::string Base36(uint64_t v) {
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    out.insert(out.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
    v /= 36;
  }
  return out;
}

std::string EditTime(TimePoint now) { return FormatRfc3339Seconds(now); }

// Absent and not a string both give nullptr. The pointer leads into the object, so it must not be
// used after that member is replaced or removed.
const json::string* StringOf(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v ? v->if_string() : nullptr;
}

// Integers and doubles are both accepted; the type is tested first because to_number reports an
// error on other kinds.
std::optional<double> NumberOf(const json::value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->to_number<double>();
}

json::array* ArrayOf(json::object& doc, std::string_view key) {
  json::value* v = doc.if_contains(key);
  return v ? v->if_array() : nullptr;
}

json::object* FindNode(json::object& doc, std::string_view id) {
  json::array* nodes = ArrayOf(doc, "nodes");
  return nodes == nullptr ? nullptr : FindCanvasNode(*nodes, id);
}

Error RevisionRequired() { return InvalidArgument(kRevisionRequiredMessage); }

// Integer literals beyond 64 bits reach the handler as doubles: such a
// document cannot be written back without rounding them.
struct WideIntegerHandler {
  // basic_parser requires these four limits from its handler. This handler stores no values, so
  // they are set as high as size_t goes.
  static constexpr size_t max_object_size = size_t(-1);
  static constexpr size_t max_array_size = size_t(-1);
  static constexpr size_t max_key_size = size_t(-1);
  static constexpr size_t max_string_size = size_t(-1);
  bool wide = false;
  // The text of the number being read, gathered piece by piece; it must be empty again when the
  // next number starts.
  std::string number;
  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) { return true; }
  bool on_object_end(size_t, boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) { return true; }
  bool on_array_end(size_t, boost::system::error_code&) { return true; }
  bool on_key_part(std::string_view, size_t, boost::system::error_code&) { return true; }
  bool on_key(std::string_view, size_t, boost::system::error_code&) { return true; }
  bool on_string_part(std::string_view, size_t, boost::system::error_code&) { return true; }
  bool on_string(std::string_view, size_t, boost::system::error_code&) { return true; }
  bool on_number_part(std::string_view s, boost::system::error_code&) {
    number.append(s);
    return true;
  }
  // The literal fitted, so its pieces are dropped; left in place, they would run into the text of
  // the next number.
  bool on_int64(int64_t, std::string_view, boost::system::error_code&) {
    number.clear();
    return true;
  }
  bool on_uint64(uint64_t, std::string_view, boost::system::error_code&) {
    number.clear();
    return true;
  }
  // The last piece comes with this call, so the literal is the gathered parts plus s.
  // 18446744073709551616, one above the uint64 range, has no point or exponent and sets the flag;
  // 1e20 and 2.0 do not.
  bool on_double(double, std::string_view s, boost::system::error_code&) {
    number.append(s);
    if (number.find_first_of(".eE") == std::string::npos) wide = true;
    number.clear();
    return true;
  }
  bool on_bool(bool, boost::system::error_code&) { return true; }
  bool on_null(boost::system::error_code&) { return true; }
  bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_comment(std::string_view, boost::system::error_code&) { return true; }
};

// Builds the value as the library's parser does, watching the numbers as
// WideIntegerHandler does.
struct CheckedValueBuilder {
  // Unlike the handler above, this one builds real values, so the limits are those of the
  // library's own containers.
  static constexpr size_t max_object_size = json::object::max_size();
  static constexpr size_t max_array_size = json::array::max_size();
  static constexpr size_t max_key_size = json::string::max_size();
  static constexpr size_t max_string_size = json::string::max_size();
  // Values are stacked as the parser meets them, and push_object(n) or push_array(n) folds the
  // last n entries into one container. The stack needs reset with the storage before parsing, and
  // release only after a complete text.
  json::value_stack st;
  bool wide = false;
  std::string number;
  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) { return true; }
  bool on_object_end(size_t n, boost::system::error_code&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(boost::system::error_code&) { return true; }
  bool on_array_end(size_t n, boost::system::error_code&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(std::string_view s, size_t, boost::system::error_code&) {
    // Holds back a partial key or string on the stack; the push_key or push_string that follows
    // joins it with the last piece.
    st.push_chars(s);
    return true;
  }
  bool on_key(std::string_view s, size_t, boost::system::error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(std::string_view s, size_t, boost::system::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(std::string_view s, size_t, boost::system::error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(std::string_view s, boost::system::error_code&) {
    number.append(s);
    return true;
  }
  bool on_int64(int64_t i, std::string_view, boost::system::error_code&) {
    number.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(uint64_t u, std::string_view, boost::system::error_code&) {
    number.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, std::string_view s, boost::system::error_code&) {
    number.append(s);
    // Parsing goes on after the flag is set, and the rounded double is pushed, so a caller has to
    // test wide before using the result.
    if (number.find_first_of(".eE") == std::string::npos) wide = true;
    number.clear();
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, boost::system::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(boost::system::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_comment(std::string_view, boost::system::error_code&) { return true; }
};

}  // namespace

// Tries one pass that builds and checks together. If that gives no object, the text goes through
// ParseJsonObject, so the error returned is the one that parser gives.
Result<json::object> ParseCanvasDocObject(std::string_view text, json::storage_ptr storage) {
  boost::json::parse_options options;
  options.max_depth = kJsonMaxDepth;
  boost::json::basic_parser<CheckedValueBuilder> p(options);
  // The storage is copied here, not moved, because the second attempt below still needs it.
  p.handler().st.reset(storage);
  boost::system::error_code ec;
  // The false tells the parser that no more text follows, so an unfinished document is an error.
  // Text left over after the value shows as used being smaller than the size.
  const size_t used = p.write_some(false, text.data(), text.size(), ec);
  // Tested before the parse error, so a wide integer refuses the text even when a later part of it
  // is broken.
  if (p.handler().wide) return Fail(InvalidArgument(kBadDocumentMessage));
  if (!ec && used == text.size()) {
    json::value v = p.handler().st.release();
    if (v.is_object()) return std::move(v.as_object());
  }
  // The two steps' own answers for a text that is no object.
  JsonParseOptions parse_options;
  parse_options.storage = std::move(storage);
  return ParseJsonObject(text, parse_options);
}

// Builds the document straight from the row, without writing it as text and parsing that. The
// answer nullopt is no final refusal: LoadZadavuDoc then takes the way through RowForm and
// ParseCanvasDocObject.
std::optional<json::object> CanvasRowFormObject(const model::ZadavuProject& row,
                                                json::storage_ptr storage) {
  for (std::string_view field :
       {std::string_view(row.id), std::string_view(row.title), std::string_view(row.project_id),
        std::string_view(row.library_folder_id)}) {
    // The parser never sees these columns, so their encoding has to be checked before they are put
    // into the object.
    if (!IsValidUtf8(field)) return std::nullopt;
  }
  boost::json::parse_options options;
  options.max_depth = kJsonMaxDepth;
  boost::json::basic_parser<CheckedValueBuilder> p(options);
  p.handler().st.reset(storage);
  boost::system::error_code ec;
  const std::string_view text = row.payload_json;
  const size_t used = p.write_some(false, text.data(), text.size(), ec);
  if (ec || used != text.size() || p.handler().wide) return std::nullopt;
  json::value parsed = p.handler().st.release();
  if (!parsed.is_object()) return std::nullopt;
  json::object& stored = parsed.as_object();
  for (std::string_view key : {"nodes", "connections"}) {
    const json::value* list = stored.if_contains(key);
    // A missing list, or one that is not an array, becomes an empty array, so the result has both
    // lists.
    if (list == nullptr || !list->is_array()) stored[key] = json::array(storage);
  }
  // The columns are set after the payload is parsed, so they win over payload members of the same
  // names.
  stored["id"] = row.id;
  stored["title"] = row.title;
  stored["projectId"] = row.project_id;
  stored["folderId"] = row.library_folder_id;
  stored["revision"] = row.revision;
  stored["createdAt"] = FormatRfc3339(row.created_at);
  stored["updatedAt"] = FormatRfc3339(row.updated_at);
  // Keys ascending, as the row form writes them.
  std::vector<json::key_value_pair*> members;
  members.reserve(stored.size());
  for (json::key_value_pair& kv : stored) members.push_back(&kv);
  // The pointers lead into stored, which must not gain or lose members until the values have been
  // moved out below.
  std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
    return std::string_view(a->key()) < std::string_view(b->key());
  });
  // A Boost object keeps the order of insertion, so filling a new one in sorted order fixes the
  // key order. Both use the same storage, which makes the moves cheap.
  json::object out(storage);
  out.reserve(members.size());
  for (json::key_value_pair* kv : members) out.emplace(kv->key(), std::move(kv->value()));
  return out;
}

bool HasWideInteger(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = kJsonMaxDepth;
  boost::json::basic_parser<WideIntegerHandler> p(options);
  boost::system::error_code ec;
  // The error is not looked at: for a broken text the answer covers the numbers read up to the
  // break.
  p.write_some(false, text.data(), text.size(), ec);
  return p.handler().wide;
}

std::string CreatedNodeJson(const CreatedNode& n) {
  return JsonWriter()
      .BeginObject()
      .Text("id", n.id)
      .Text("title", n.title)
      .Text("type", n.type)
      .EndObject()
      .Done();
}

// A type that is missing, blank or no string counts as "text". Any other comes back as stored,
// blanks around it included, because only the test for emptiness trims.
std::string ZadavuNodeType(const json::object& node) {
  const json::string* s = StringOf(node, "type");
  if (s == nullptr || Trim(std::string_view(*s)).empty()) return "text";
  return std::string(*s);
}

// With duplicate ids the first node wins, and entries that are no objects are skipped. The pointer
// leads into the array, so adding or removing nodes can invalidate it.
json::object* FindCanvasNode(json::array& nodes, std::string_view id) {
  for (json::value& v : nodes) {
    json::object* o = v.if_object();
    if (o == nullptr) continue;
    if (const json::string* s = StringOf(*o, "id"); s && *s == id) return o;
  }
  return nullptr;
}

// The id depends on the time alone: the same prefix and nanosecond give the same id. Telling such
// ids apart is left to the callers.
std::string CanvasTimeID(std::string_view prefix, TimePoint now) {
  return std::string(prefix) + Base36(static_cast<uint64_t>(UnixNanos(now)));
}

std::string NewZadavuNodeID(TimePoint now) {
  std::string id = CanvasTimeID("node-", now);
  // A failing random source leaves the time alone, still unique per call.
  if (auto hex = RandomHex(5)) id += "-" + *hex;
  return id;
}

std::string NewCanvasEdgeID(TimePoint now) { return CanvasTimeID("edge-", now); }

// Works on a copy of the node list and puts it into doc at the very end, so a refusal leaves doc
// as it was. New nodes line up to the right of the existing ones: on an empty canvas two nodes 320
// wide get x 120 and 120 + 320 + 60 = 500.
Result<std::vector<CreatedNode>> CreateZadavuNodes(json::object& doc,
                                                   const std::vector<NodeDraft>& drafts,
                                                   TimePoint now) {
  json::array nodes;
  if (json::array* existing = ArrayOf(doc, "nodes")) nodes = *existing;
  std::set<std::string, std::less<>> taken;
  double column = kFirstColumn;
  for (const json::value& v : nodes) {
    const json::object* o = v.if_object();
    if (o == nullptr) continue;
    if (const json::string* t = StringOf(*o, "title")) {
      // Titles are compared without the blanks around them, although a node keeps its title as it
      // was sent.
      std::string title = Trim(std::string_view(*t));
      if (!title.empty()) taken.insert(title);
    }
    double x = 0;
    if (const json::value* p = o->if_contains("position"); p && p->is_object()) {
      x = NumberOf(p->get_object().if_contains("x")).value_or(0);
    }
    double w = NumberOf(o->if_contains("width")).value_or(0);
    // A node without a positive width is measured by the default of its type, and failing that by
    // the general default, so that new nodes do not land on it.
    if (w <= 0) w = NodeTypes().Resolve(ZadavuNodeType(*o)).first.default_width;
    if (w <= 0) w = kDefaultNodeWidth;
    // Keeps the furthest right edge plus the gap: a node at x 600 and 300 wide moves the start to
    // 960. Nodes left of the first column never pull the start below 120.
    column = std::max(column, x + w + kNodeGap);
  }
  std::vector<capability::Descriptor> types;
  std::set<std::string, std::less<>> batch;
  // The whole batch is checked before a node is built. A title repeated within the batch is a bad
  // argument, while one already on the canvas is a conflict.
  for (const NodeDraft& d : drafts) {
    std::string title = Trim(d.title);
    if (title.empty()) return Fail(InvalidArgument("每个节点都需要标题"));
    if (!batch.insert(title).second) {
      return Fail(InvalidArgument("同一批次内标题重复: " + title));
    }
    if (taken.contains(title)) return Fail(Conflict("标题已存在: " + title));
    auto [descriptor, ok] = NodeTypes().Resolve(d.type);
    if (!ok) {
      std::string all;
      for (const std::string& t : NodeTypes().Types()) all += (all.empty() ? "" : "|") + t;
      return Fail(InvalidArgument("不支持的节点类型: " + d.type + "（可用: " + all + "）"));
    }
    // One descriptor per accepted draft, in the same order, which is what lets the next loop pair
    // types[i] with drafts[i].
    types.push_back(std::move(descriptor));
  }
  const std::string stamp = EditTime(now);
  std::vector<CreatedNode> created;
  for (size_t i = 0; i < drafts.size(); ++i) {
    const NodeDraft& d = drafts[i];
    const capability::Descriptor& t = types[i];
    const double width = t.default_width > 0 ? t.default_width : kDefaultNodeWidth;
    const double height = t.default_height > 0 ? t.default_height : kDefaultNodeHeight;
    json::object meta = t.Metadata(d.prompt);
    // Set over whatever the descriptor made of the prompt, and with its blanks kept; a blank
    // prompt leaves the descriptor's metadata alone.
    if (!Trim(d.prompt).empty()) meta["prompt"] = d.prompt;
    if (!d.plugin_data.empty()) {
      auto plugin = ParseJsonObject(d.plugin_data);
      if (!plugin) return Fail(InvalidArgument("pluginData 必须是对象"));
      // An empty object is accepted but not stored.
      if (!plugin->empty()) meta["pluginData"] = std::move(*plugin);
    }
    json::object node;
    CreatedNode c{NewZadavuNodeID(now), d.title, t.type};
    node["id"] = c.id;
    // The registry's name: readers match types exactly.
    node["type"] = t.type;
    node["title"] = d.title;
    node["position"] = json::object{{"x", column}, {"y", kRowY}};
    node["width"] = width;
    node["height"] = height;
    node["metadata"] = std::move(meta);
    node["createdAt"] = stamp;
    node["updatedAt"] = stamp;
    nodes.push_back(std::move(node));
    created.push_back(std::move(c));
    column += width + kNodeGap;
  }
  doc["nodes"] = std::move(nodes);
  return created;
}

// Changes doc in place, and a refusal may come after the title or metadata was already set. A
// caller must therefore drop doc on failure; the service methods here return before they save.
Status ApplyZadavuNodeFieldsPatch(json::object& doc, std::string_view node_id,
                                  const json::object& patch, TimePoint now) {
  if (patch.empty()) return Fail(InvalidArgument("patch 至少要有一个字段"));
  json::object* node = FindNode(doc, node_id);
  if (node == nullptr) {
    return Fail(CanvasError(404, "not_found", "目标节点不存在: " + std::string(node_id)));
  }
  const std::string type = ZadavuNodeType(*node);
  auto [descriptor, known] = NodeTypes().Resolve(type);
  const std::string label = NodeTypes().LabelFor(type);
  if (json::value* m = node->if_contains("metadata"); m == nullptr || !m->is_object()) {
    (*node)["metadata"] = json::object();
  }
  json::object& meta = (*node)["metadata"].get_object();
  if (const json::value* title = patch.if_contains("title")) {
    if (!title->is_string()) return Fail(InvalidArgument("title 必须是字符串"));
    (*node)["title"] = *title;
  }
  const json::value* prompt = patch.if_contains("prompt");
  const json::value* content = patch.if_contains("content");
  // Both names may come together only with equal values, so neither has to win over the other.
  if (prompt && content && !JsonDeepEqual(*prompt, *content)) {
    return Fail(InvalidArgument("patch.prompt 与 patch.content 不能同时提交不同内容"));
  }
  // Collects the fields the node's type handles itself, so that its descriptor gets them in one
  // call after the whole patch has been sorted.
  json::object fields;
  for (const auto& [key, value] : patch) {
    if (key == "title") continue;
    // For a type the registry does not know, only title, content and pluginData can be patched,
    // and content goes straight into the metadata.
    if (key == "content" && !known) {
      if (!value.is_string()) return Fail(InvalidArgument("content 必须是字符串"));
      meta["content"] = value;
      continue;
    }
    if (key == "pluginData") {
      if (!value.is_object()) return Fail(InvalidArgument("pluginData 必须是对象"));
      json::object merged;
      if (const json::value* old = meta.if_contains("pluginData"); old && old->is_object()) {
        merged = old->get_object();
      }
      // The merge goes one level deep: {"a":1,"b":{"x":1}} patched with {"b":{"y":2}} gives
      // {"a":1,"b":{"y":2}}. A null is stored as a null and does not remove its key.
      for (const auto& [k, v] : value.get_object()) merged[k] = v;
      meta["pluginData"] = std::move(merged);
      continue;
    }
    if (known && descriptor.patch_fields.contains(std::string(key))) {
      fields[key] = value;
      continue;
    }
    return Fail(
        CanvasError(400, "unsupported_field", label + " 节点不支持更新字段 " + std::string(key)));
  }
  if (!fields.empty()) {
    if (Status applied = descriptor.ApplyPatch(*node, fields); !applied) {
      return Fail(InvalidArgument(applied.error().Text()));
    }
    // Read from the node again, after the descriptor has worked on it. Here a missing type stays
    // empty and is not taken as "text".
    const std::string stored = StringOf(*node, "type") ? std::string(*StringOf(*node, "type")) : "";
    // On the three media types a new prompt or content removes the two template members, so they
    // do not stay beside a text that has replaced the one they were stored with.
    if ((fields.contains("prompt") || fields.contains("content")) &&
        (stored == "image" || stored == "video" || stored == "audio")) {
      // Looked up afresh, because ApplyPatch was handed the whole node and the earlier reference
      // may not have outlived it.
      json::object& m = (*node)["metadata"].as_object();
      m.erase("promptTemplateOperation");
      m.erase("promptTemplateVariables");
    }
  }
  (*node)["updatedAt"] = EditTime(now);
  return Ok();
}

// ---- Service

Result<json::object> Service::LoadZadavuDoc(std::string_view user_id,
                                            std::string_view zadavu_id) const {
  return LoadZadavuDoc(user_id, zadavu_id, nullptr);
}

Result<json::object> Service::LoadZadavuDoc(std::string_view user_id, std::string_view zadavu_id,
                                            model::ZadavuProject* row) const {
  return LoadZadavuDoc(user_id, zadavu_id, row, nullptr);
}

Result<json::object> Service::LoadZadavuDoc(std::string_view user_id, std::string_view zadavu_id,
                                            model::ZadavuProject* row,
                                            model::ZadavuProject* read) const {
  model::ZadavuProject stored;
  // A row the caller already holds saves a second read, but only if it is this canvas and
  // StillStored confirms it. It is moved from here, so the caller must not use its contents
  // afterwards.
  if (read != nullptr && read->id == zadavu_id && StillStored(user_id, *read)) {
    stored = std::move(*read);
  } else {
    ZX_ASSIGN_OR_RETURN(stored, repository::ZadavuProjectForUser(repo(), user_id, zadavu_id));
  }
  // A loaded document is read, edited a little and written back within one
  // request: its thousands of strings and containers share an arena that
  // goes when the last value made from it does.
  json::storage_ptr storage = json::make_shared_resource<json::monotonic_resource>();
  std::optional<json::object> doc = CanvasRowFormObject(stored, storage);
  // The row could not be turned into an object directly. Going through its text gives either the
  // document or a proper error to return.
  if (!doc) {
    ZX_ASSIGN_OR_RETURN(std::string text, RowForm(stored));
    ZX_ASSIGN_OR_RETURN(doc, ParseCanvasDocObject(text, storage));
  }
  // Comes last because both ways of building the document read from stored.
  if (row != nullptr) *row = std::move(stored);
  return std::move(*doc);
}

Result<UserDataSummary> Service::SaveZadavuDocWithRevision(std::string_view user_id,
                                                           std::string_view zadavu_id,
                                                           json::object& doc,
                                                           int64_t expected_revision,
                                                           model::ZadavuProject* loaded) const {
  doc["id"] = zadavu_id;
  // The load put the row's current revision into doc. Left there, the document would claim the
  // newest state whatever the caller had read, so the caller's revision replaces it.
  doc["revision"] = expected_revision;
  ZX_ASSIGN_OR_RETURN(SaveOutcome out,
                      SaveDecodedCanvasDocument(user_id, doc, kReasonAutomatic, false, loaded));
  return std::move(out.summary);
}

Result<UserDataSummary> Service::ZadavuSummary(std::string_view user_id,
                                               std::string_view zadavu_id) const {
  // Fetches the summaries of the user's canvases and searches them for the id, so the cost grows
  // with their number.
  ZX_ASSIGN_OR_RETURN(auto list, UserZadavuProjectSummaries(user_id));
  for (UserDataSummary& s : list) {
    if (s.id == zadavu_id) return std::move(s);
  }
  return Fail(CanvasError(404, "not_found", "画布不存在: " + std::string(zadavu_id)));
}

Result<Service::CreatedNodes> Service::CreateUserZadavuNodes(std::string_view user_id,
                                                             std::string_view zadavu_id,
                                                             const std::vector<NodeDraft>& drafts,
                                                             int64_t expected_revision) const {
  // Revisions count from 1 here, so 0 or less is treated as not sent. This differs from the
  // drawing boards, where 0 creates one.
  if (expected_revision < 1) return Fail(RevisionRequired());
  if (drafts.empty()) return Fail(InvalidArgument("至少需要一个节点"));
  ZX_ASSIGN_OR_RETURN(json::object doc, LoadZadavuDoc(user_id, zadavu_id));
  CreatedNodes out;
  ZX_ASSIGN_OR_RETURN(out.nodes, CreateZadavuNodes(doc, drafts, repo().Now()));
  ZX_ASSIGN_OR_RETURN(out.summary,
                      SaveZadavuDocWithRevision(user_id, zadavu_id, doc, expected_revision));
  return out;
}

Result<UserDataSummary> Service::UpdateUserZadavuNodeFields(std::string_view user_id,
                                                            std::string_view zadavu_id,
                                                            std::string_view node_id,
                                                            std::string_view patch,
                                                            int64_t expected_revision) const {
  if (expected_revision < 1) return Fail(RevisionRequired());
  // The patch is parsed before the load, so a malformed one is refused without reading the store.
  auto fields = ParseJsonObject(patch);
  if (!fields) return Fail(InvalidArgument("patch 必须是对象"));
  if (fields->empty()) return Fail(InvalidArgument("patch 至少要有一个字段"));
  ZX_ASSIGN_OR_RETURN(json::object doc, LoadZadavuDoc(user_id, zadavu_id));
  ZX_RETURN_IF_ERROR(ApplyZadavuNodeFieldsPatch(doc, node_id, *fields, repo().Now()));
  return SaveZadavuDocWithRevision(user_id, zadavu_id, doc, expected_revision);
}

// Makes the same edit as UpdateUserZadavuNodeFields, but also returns the saved text, the edited
// node and the document as it was before. The earlier document is rebuilt by undoing the edit in
// doc, which avoids a full copy.
Result<Service::CommitResult> Service::UpdateUserZadavuNodeFieldsStored(
    std::string_view user_id, std::string_view zadavu_id, std::string_view node_id,
    std::string_view patch, int64_t expected_revision, model::ZadavuProject* read) const {
  if (expected_revision < 1) return Fail(RevisionRequired());
  auto fields = ParseJsonObject(patch);
  if (!fields) return Fail(InvalidArgument("patch 必须是对象"));
  if (fields->empty()) return Fail(InvalidArgument("patch 至少要有一个字段"));
  model::ZadavuProject row;
  ZX_ASSIGN_OR_RETURN(json::object doc, LoadZadavuDoc(user_id, zadavu_id, &row, read));
  // The edit touches the one node and the two members set below; with those
  // kept, the document is the one read again once saved, for a caller that
  // compares it with the new one without parsing the stored text once more.
  std::optional<json::value> node_before, id_before, revision_before;
  // The copies use the document's own storage, so moving them back later hands over their contents
  // instead of copying them.
  if (const json::object* node = FindNode(doc, node_id)) node_before.emplace(*node, doc.storage());
  if (const json::value* v = doc.if_contains("id")) id_before.emplace(*v, doc.storage());
  if (const json::value* v = doc.if_contains("revision"))
    revision_before.emplace(*v, doc.storage());
  ZX_RETURN_IF_ERROR(ApplyZadavuNodeFieldsPatch(doc, node_id, *fields, repo().Now()));
  doc["id"] = zadavu_id;
  doc["revision"] = expected_revision;
  ZX_ASSIGN_OR_RETURN(SaveOutcome out,
                      SaveDecodedCanvasDocument(user_id, doc, kReasonAutomatic, true, &row));
  CommitResult result{std::move(out.document).value_or(""), std::move(out.summary)};
  json::object* node = FindNode(doc, node_id);
  // If the node is not found again or was not kept, edited_node and earlier are left unset, and
  // the result has just the text and summary.
  if (node != nullptr && node_before && node_before->is_object()) {
    // Read back from its own writing, which is its text in the stored
    // document, so that numbers compare as a read of the canvas gives them.
    auto edited = ParseJsonObject(WriteJson(*node));
    if (edited) result.edited_node = std::make_shared<const json::object>(std::move(*edited));
    *node = std::move(node_before->get_object());
    for (auto [key, kept] :
         {std::pair{"id", &id_before}, std::pair{"revision", &revision_before}}) {
      // A member the loaded document had gets its old value; one it lacked is erased, since the
      // save path had added it.
      if (*kept) {
        doc[key] = std::move(**kept);
      } else {
        doc.erase(key);
      }
    }
    // The values keep a share in the arena, so the earlier document stays valid after this call
    // returns.
    result.earlier = std::make_shared<const json::object>(std::move(doc));
  }
  return result;
}

Result<UserDataSummary> Service::ConnectUserZadavuNodesAtRevision(std::string_view user_id,
                                                                  std::string_view zadavu_id,
                                                                  std::string_view source_id,
                                                                  std::string_view target_id,
                                                                  int64_t expected_revision) const {
  if (expected_revision < 1) return Fail(RevisionRequired());
  ZX_ASSIGN_OR_RETURN(json::object doc, LoadZadavuDoc(user_id, zadavu_id));
  // Both node pointers lead into doc and are used only for their types, before doc is changed.
  const json::object* source = FindNode(doc, source_id);
  if (source == nullptr) {
    return Fail(CanvasError(404, "not_found", "起点节点不存在: " + std::string(source_id)));
  }
  const json::object* target = FindNode(doc, target_id);
  if (target == nullptr) {
    return Fail(CanvasError(404, "not_found", "终点节点不存在: " + std::string(target_id)));
  }
  const std::string target_type = ZadavuNodeType(*target);
  if (Status ok = NodeTypes().ValidateReferenceConnection(ZadavuNodeType(*source), target_type);
      !ok) {
    return Fail(InvalidArgument(ok.error().Text()));
  }
  json::array edges;
  // The new edge goes into a copy, so doc stays untouched until the checks have passed.
  if (json::array* existing = ArrayOf(doc, "connections")) edges = *existing;
  // Holds the distinct sources that would feed the target, starting with the new one. With a limit
  // of 2 and edges from a and b, a source c makes 3 and is refused; two edges from a count once.
  std::set<std::string, std::less<>> inputs{std::string(source_id)};
  std::set<std::string, std::less<>> edge_ids;
  for (const json::value& v : edges) {
    const json::object* e = v.if_object();
    if (e == nullptr) continue;
    const json::string* from = StringOf(*e, "fromNodeId");
    const json::string* to = StringOf(*e, "toNodeId");
    if (const json::string* id = StringOf(*e, "id")) edge_ids.emplace(*id);
    // Found before the input limit is tested, so repeating an existing connection succeeds even
    // when the target is full.
    if (from && to && *from == source_id && *to == target_id) {
      // A repeated request at the revision it read changes nothing.
      ZX_ASSIGN_OR_RETURN(UserDataSummary s, ZadavuSummary(user_id, zadavu_id));
      if (s.revision == expected_revision) return s;
      return Fail(Conflict("画布已更新，请重新读取后再连接"));
    }
    if (to && *to == target_id && from) inputs.emplace(*from);
  }
  auto [target_descriptor, known] = NodeTypes().Resolve(target_type);
  // A limit of 0 means none is enforced, which is also how types unknown to the registry are
  // treated.
  const int max = known ? target_descriptor.connection.max_input_count : 0;
  if (max > 0 && static_cast<int>(inputs.size()) > max) {
    return Fail(InvalidArgument(NodeTypes().LabelFor(target_type) + "最多连接 " +
                                std::to_string(max) + " 个输入"));
  }
  std::string edge_id = NewCanvasEdgeID(repo().Now());
  // The id comes from the time alone and can meet an existing one; only then is a random suffix
  // added. Unlike in NewZadavuNodeID, a failing random source ends the call, because the plain id
  // is already taken.
  if (edge_ids.contains(edge_id)) {
    ZX_ASSIGN_OR_RETURN(std::string hex, RandomHex(4));
    edge_id += "-" + hex;
  }
  edges.push_back(
      json::object{{"id", edge_id}, {"fromNodeId", source_id}, {"toNodeId", target_id}});
  doc["connections"] = std::move(edges);
  return SaveZadavuDocWithRevision(user_id, zadavu_id, doc, expected_revision);
}

}  // namespace zolvex::canvas
