/*
 * Keeps the list of earlier images that an image node carries in its metadata. Node metadata, or
 * metadata plus the facts of a finished task, is turned into one history entry, which is then
 * merged into the existing list. Two entries count as the same image by storage key, then by URL,
 * then by id, and that one test drives duplicate removal, removal handling and trimming.
 * Everything works on JSON values passed in by the caller, and only
 * ArchiveImageNodeHistoryBeforeClear changes a node in place.
 */
#include "workbench/canvas/image_history.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "store/locator/locators.h"
#include "workbench/canvas/task_output_bind.h"

namespace zolvex::canvas {

namespace json = boost::json;

namespace {

// In a merge without overwrite, a value already held under these keys wins over the incoming one.
// Other keys, such as content or bytes, take the incoming value.
constexpr std::array<std::string_view, 8> kKeptHistoryKeys = {
    "id", "taskId", "outputIndex", "prompt", "model", "size", "quality", "createdAt"};

std::string TrimmedEntryString(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? Trim(v->as_string()) : std::string();
}

// Zero and false are real values here; only null and whitespace-only text are blank.
bool BlankHistoryValue(const json::value& v) {
  return v.is_null() || (v.is_string() && Trim(v.as_string()).empty());
}

bool IsKeptHistoryKey(std::string_view key) {
  for (std::string_view k : kKeptHistoryKeys)
    if (k == key) return true;
  return false;
}

// The index as an integer (a float truncated); nullopt for anything else.
std::optional<int64_t> HistoryIndexOf(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->as_int64();
  // Values above the signed range are clamped, since a plain cast would turn them negative.
  if (v->is_uint64()) return static_cast<int64_t>(std::min<uint64_t>(v->as_uint64(), INT64_MAX));
  if (v->is_double()) {
    const double d = v->as_double();
    if (!std::isfinite(d)) return 0;
    // Casting a double outside the int64 range is undefined, so the test stops a little below
    // 2^63, about 9.22e18. Smaller values are truncated toward zero: 2.9 becomes 2 and -2.9
    // becomes -2.
    if (std::fabs(d) >= 9.2e18) return d < 0 ? INT64_MIN : INT64_MAX;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

bool PositiveNumber(const json::value* v) {
  if (!v) return false;
  if (v->is_int64()) return v->as_int64() > 0;
  if (v->is_uint64()) return v->as_uint64() > 0;
  if (v->is_double()) return v->as_double() > 0;
  return false;
}

// Anything other than null, false or an empty string counts as an upload, including an object or a
// number.
bool UploadedImage(const json::object& meta) {
  const json::value* v = meta.if_contains("fileUpload");
  if (!v || v->is_null()) return false;
  if (v->is_bool()) return v->as_bool();
  if (v->is_string()) return !v->as_string().empty();
  return true;
}

bool HistoryIDRemoved(const std::set<std::string, std::less<>>& removed,
                      const json::object& entry) {
  if (removed.empty()) return false;
  // An entry without an id is never taken for removed, because RemovedHistoryIDSet leaves empty
  // ids out of the set.
  return removed.contains(TrimmedEntryString(entry, "id"));
}

}  // namespace

// Returns an empty string for inline data, whatever the case of the prefix, so
// "Data:image/png;base64,AAAA" gives nothing. This keeps image bytes out of the content field of
// history entries.
std::string NonDataHistoryURL(std::string_view text) {
  std::string t = Trim(text);
  if (ToLowerAscii(std::string_view(t).substr(0, 5)) == "data:") return {};
  return t;
}

// An explicit key wins. Otherwise a resource id found in the content gives "resource:" plus that
// id, so entries with and without a stored key can be compared.
std::string NormalizedHistoryStorageKey(std::string_view storage_key, std::string_view content) {
  std::string key = Trim(storage_key);
  if (!key.empty()) return key;
  std::string id = locator::ResourceID(NonDataHistoryURL(content));
  return id.empty() ? std::string() : "resource:" + id;
}

std::optional<json::object> BuildHistoryEntryFromMetadataExcludingTask(
    const json::object* meta, std::string_view excluded_task_id) {
  if (!meta) return std::nullopt;
  if (const json::value* b = meta->if_contains("isBatchRoot"); b && b->is_bool() && b->as_bool())
    return std::nullopt;
  if (UploadedImage(*meta)) return std::nullopt;

  std::string content = NonDataHistoryURL(TrimmedEntryString(*meta, "content"));
  const std::string storage_key =
      NormalizedHistoryStorageKey(TrimmedEntryString(*meta, "storageKey"), content);
  // A storage key that names a resource is enough to rebuild a URL: for id "abc" the content
  // becomes "/api/resources/abc/file". An entry is refused only when both key and content are
  // still empty after this.
  if (content.empty()) {
    if (std::string id = locator::ResourceID(storage_key); !id.empty())
      content = "/api/resources/" + id + "/file";
  }
  if (storage_key.empty() && content.empty()) return std::nullopt;

  const std::string task = TrimmedEntryString(*meta, "taskId");
  // When the metadata names the excluded task, that task's id, index and times are not credited to
  // this image, and the entry id comes from the storage key or URL instead. Prompt, model and the
  // other descriptive fields are still copied.
  const bool excluded = !excluded_task_id.empty() && excluded_task_id == task;
  const std::optional<int64_t> index = HistoryIndexOf(meta->if_contains("taskOutputIndex"));
  const bool own_task = !task.empty() && !excluded;

  json::object entry;
  if (own_task) {
    // Task "t1" with index 2 gives "t1:2". Without a readable index the id is "t1:0", but no
    // outputIndex is written, so a missing index stays recognisable.
    entry["id"] = task + ":" + std::to_string(index.value_or(0));
  } else if (!storage_key.empty()) {
    entry["id"] = "storage:" + storage_key;
  } else {
    entry["id"] = "url:" + content;
  }
  if (own_task) entry["taskId"] = task;
  if (index && !excluded) entry["outputIndex"] = *index;
  if (!storage_key.empty()) entry["storageKey"] = storage_key;
  if (!content.empty()) entry["content"] = content;
  for (std::string_view key : {"assetId", "mimeType", "model", "size", "quality", "prompt"}) {
    std::string v = TrimmedEntryString(*meta, key);
    if (!v.empty()) entry[key] = std::move(v);
  }
  for (std::string_view key : {"naturalWidth", "naturalHeight", "bytes"}) {
    // Copied as they are, so an integer stays an integer and 1.5 stays 1.5.
    const json::value* v = meta->if_contains(key);
    if (PositiveNumber(v)) entry[key] = *v;
  }
  if (!excluded) {
    std::string at = TrimmedEntryString(*meta, "taskCompletedAt");
    if (at.empty()) at = TrimmedEntryString(*meta, "taskCreatedAt");
    if (!at.empty()) entry["createdAt"] = std::move(at);
  }
  return entry;
}

std::optional<json::object> BuildOutgoingHistoryEntryForBind(const json::object& meta,
                                                             std::string_view task_id) {
  // The task id is trimmed because it is compared with a taskId that was trimmed when read;
  // surrounding spaces would otherwise defeat the exclusion.
  return BuildHistoryEntryFromMetadataExcludingTask(&meta, Trim(task_id));
}

std::optional<json::object> BuildHistoryEntryFromPatch(const json::object& meta,
                                                       const TaskOutputBind& bind) {
  std::optional<json::object> entry = BuildHistoryEntryFromMetadataExcludingTask(&meta, "");
  if (!entry) return std::nullopt;
  // A negative index means the bind names no output, so the index and id taken from the metadata
  // stay. From 0 upwards the bind decides the index, and the id too when it has a task id.
  if (bind.output_index >= 0) {
    (*entry)["outputIndex"] = bind.output_index;
    if (std::string task = Trim(bind.task_id); !task.empty())
      (*entry)["id"] = task + ":" + std::to_string(bind.output_index);
  }
  const std::pair<std::string_view, const std::string*> facts[] = {
      {"prompt", &bind.task_prompt},
      {"model", &bind.task_model},
      {"size", &bind.task_size},
      {"quality", &bind.task_quality},
      {"createdAt", &bind.task_completed_at}};
  for (const auto& [key, value] : facts) {
    // Facts from the task replace those from the metadata, but a blank fact leaves the metadata
    // value in place.
    if (std::string v = Trim(*value); !v.empty()) (*entry)[key] = std::move(v);
  }
  return entry;
}

bool SameHistoryEntryIdentity(const json::object& a, const json::object& b) {
  const std::string ca = TrimmedEntryString(a, "content");
  const std::string cb = TrimmedEntryString(b, "content");
  const std::string ka = NormalizedHistoryStorageKey(TrimmedEntryString(a, "storageKey"), ca);
  const std::string kb = NormalizedHistoryStorageKey(TrimmedEntryString(b, "storageKey"), cb);
  // When both sides have a key it alone decides, so different keys mean different images even if
  // the ids agree. URLs are compared only when neither side has a key. A key on one side only, or
  // a missing URL, leaves the decision to the ids, and two empty ids never match.
  if (!ka.empty() && !kb.empty()) return ka == kb;
  if (ka.empty() && kb.empty()) {
    const std::string ua = NonDataHistoryURL(ca);
    const std::string ub = NonDataHistoryURL(cb);
    if (!ua.empty() && !ub.empty()) return ua == ub;
  }
  const std::string ia = TrimmedEntryString(a, "id");
  return !ia.empty() && ia == TrimmedEntryString(b, "id");
}

// Works on a copy, so the result can be assigned back to the existing entry. Blank incoming values
// never erase held ones. With prompt "cat" and bytes 100 held, and "dog" and 200 incoming, a merge
// without overwrite gives "cat" and 200; with overwrite it gives "dog" and 200.
json::object MergeHistoryEntry(const json::object* existing, const json::object& incoming,
                               bool overwrite) {
  json::object out = existing ? *existing : json::object();
  for (const auto& kv : incoming) {
    if (BlankHistoryValue(kv.value())) continue;
    if (!overwrite && IsKeptHistoryKey(kv.key())) {
      const json::value* held = out.if_contains(kv.key());
      if (held && !BlankHistoryValue(*held)) continue;
    }
    out[kv.key()] = kv.value();
  }
  return out;
}

std::set<std::string, std::less<>> RemovedHistoryIDSet(const json::value* removed) {
  std::set<std::string, std::less<>> out;
  if (!removed || !removed->is_array()) return out;
  for (const json::value& v : removed->as_array()) {
    if (!v.is_string()) continue;
    if (std::string id = Trim(v.as_string()); !id.empty()) out.insert(std::move(id));
  }
  return out;
}

json::array UpsertImageHistorySlice(const json::value* current, const json::object* incoming,
                                    bool overwrite, const json::value* removed_ids) {
  const auto removed = RemovedHistoryIDSet(removed_ids);
  auto find_same = [](json::array& list, const json::object& entry) -> json::object* {
    for (json::value& v : list) {
      // The list built below holds objects only, which as_object relies on. The returned pointer
      // is valid only until the list next grows or shrinks, so it is used at once.
      if (SameHistoryEntryIdentity(v.as_object(), entry)) return &v.as_object();
    }
    return nullptr;
  };

  json::array list;
  if (current && current->is_array()) {
    for (const json::value& v : current->as_array()) {
      if (!v.is_object()) continue;
      // Merging into nothing drops the blank fields of a stored entry.
      json::object entry = MergeHistoryEntry(nullptr, v.as_object(), true);
      // A removed entry is left out unless it is the same image as the incoming one.
      if (HistoryIDRemoved(removed, entry) &&
          !(incoming && SameHistoryEntryIdentity(entry, *incoming)))
        continue;
      // Duplicates already in the stored list collapse into the first of them, which keeps its
      // place and its kept-key values.
      if (json::object* same = find_same(list, entry)) {
        *same = MergeHistoryEntry(same, entry, false);
      } else {
        list.emplace_back(std::move(entry));
      }
    }
  }
  // An image whose id the user's list marks as removed is filed again only with overwrite; an
  // ordinary archive does not bring it back.
  if (incoming && !(HistoryIDRemoved(removed, *incoming) && !overwrite)) {
    if (json::object* same = find_same(list, *incoming)) {
      *same = MergeHistoryEntry(same, *incoming, overwrite);
    } else {
      list.emplace_back(MergeHistoryEntry(nullptr, *incoming, true));
    }
  }
  // Entries are dropped from the front, skipping the incoming image. With a limit of 3 and A, B,
  // C, D in the list, A goes, or B when A is the incoming one. The loop stops early if every entry
  // left matches the incoming image.
  while (list.size() > kImageHistoryLimit) {
    auto victim = list.begin();
    if (incoming) {
      while (victim != list.end() && SameHistoryEntryIdentity(victim->as_object(), *incoming))
        ++victim;
    }
    if (victim == list.end()) break;
    list.erase(victim);
  }
  return list;
}

// Must run while the image fields are still on the node, since the entry is built from them.
// Returns true when the node ends up with a non-empty history, which may hold older entries alone
// if the current image was marked as removed.
bool ArchiveImageNodeHistoryBeforeClear(json::object& node) {
  const json::value* type = node.if_contains("type");
  if (!type || !type->is_string() || Trim(type->as_string()) != "image") return false;

  json::value* held = node.if_contains("metadata");
  // Metadata stored as the text of an object is read as that object, so
  // that filing the image does not replace what the text held.
  json::object meta = held && held->is_object() ? held->as_object() : NodeMetadata(node);
  json::object view;
  for (std::string_view key :
       {"content", "storageKey", "assetId", "mimeType", "naturalWidth", "naturalHeight", "bytes"}) {
    if (const json::value* v = node.if_contains(key); v && !v->is_null()) view[key] = *v;
  }
  // Metadata is copied last, so its values win over fields of the same name on the node itself.
  for (const auto& kv : meta) view[kv.key()] = kv.value();

  std::optional<json::object> entry = BuildHistoryEntryFromMetadataExcludingTask(&view, "");
  if (!entry) return false;
  json::array history = UpsertImageHistorySlice(meta.if_contains("imageHistory"), &*entry, false,
                                                meta.if_contains("imageHistoryRemovedIds"));
  const bool stored = !history.empty();
  if (stored) meta["imageHistory"] = std::move(history);
  // Metadata that was missing or held as text is written back as an object even when no history
  // was stored. Metadata that was already an object is left untouched in that case.
  if (stored || !held || !held->is_object()) node["metadata"] = std::move(meta);
  return stored;
}

}  // namespace zolvex::canvas
