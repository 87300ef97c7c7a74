// The proof of a generation result written into a node of a run's canvas:
// the run's own succeeded task for that node, its ready resource, and the
// values either of them holds.
#include <boost/json.hpp>
#include <map>
#include <set>

#include "base/kernel/json.h"
#include "store/locator/locators.h"
#include "store/repository/creation/creation_store.h"
#include "store/repository/resources/asset_store.h"
#include "store/repository/resources/generation_delivery_store.h"
#include "store/repository/resources/resource_store.h"
#include "store/repository/tasks/task_completion.h"
#include "workbench/creation/commit.h"

namespace zolvex::creation {
namespace {

using repository::Repository;

// Treats a missing member as null, so writing null to a key that the approved metadata lacks
// counts as no change. The static null gives the returned reference something lasting to refer to.
const json::value& ValueOf(const json::object& o, std::string_view key) {
  static const json::value kNull;
  const json::value* v = o.if_contains(key);
  return v != nullptr ? *v : kNull;
}

// Whether the owner has exactly one asset of that id and its document
// references the resource.
Result<bool> AssetReferences(const Repository& repo, std::string_view user_id,
                             const std::string& asset_id, const locator::IDSet& resource_ids) {
  ZX_ASSIGN_OR_RETURN(std::vector<model::Asset> assets,
                      repository::AssetsForUserIDs(repo, user_id, {asset_id}));
  if (assets.size() != 1) return false;
  ZX_ASSIGN_OR_RETURN(locator::IDSet found,
                      locator::DocumentReferencedIDs(assets[0].payload_json, resource_ids));
  // Each of the resources must be found: with r1 and r2 asked for and r1 alone in the document,
  // the sizes are 1 and 2 and the answer is false.
  return found.size() == resource_ids.size();
}

// The storage key takes precedence; content is consulted when the key yields no resource ID. The
// result is empty when neither does.
std::string ResourceOf(const json::object& entry) {
  std::string id = locator::ResourceID(StringValue(entry.if_contains("storageKey")));
  if (id.empty()) id = locator::ResourceID(StringValue(entry.if_contains("content")));
  return id;
}

// A history may name what the approved metadata already held plus the new result, and nothing
// else. The approved values are gathered first, then the entries are compared with them, and asset
// claims not seen before are checked in the store at the end.
Status ValidateImageHistoryResultWrite(const Repository& repo, std::string_view user_id,
                                       const json::object& approved, const json::value& history,
                                       const std::string& storage_key,
                                       const std::string& file_address) {
  constexpr char kUnknown[] = "回写历史记录包含未授权资源";
  constexpr char kAsset[] = "回写历史记录素材不属于对应资源";
  if (!history.is_array()) return Fail(Conflict(kUnknown));
  std::set<std::string> keys{storage_key}, contents{file_address};
  // Pairs of asset and resource that the approved metadata already held. They are accepted without
  // a store lookup, so an old entry stays valid even if its asset has since changed.
  std::set<std::pair<std::string, std::string>> pairs;
  auto learn = [&](const json::object& o) {
    std::string key = StringValue(o.if_contains("storageKey"));
    std::string content = StringValue(o.if_contains("content"));
    if (!key.empty()) keys.insert(key);
    if (!content.empty()) contents.insert(content);
    std::string asset = StringValue(o.if_contains("assetId"));
    std::string resource = ResourceOf(o);
    if (!asset.empty() && !resource.empty()) pairs.emplace(asset, resource);
  };
  // The node's current picture is learned as well as its history, because a new result usually
  // pushes that picture into the history.
  learn(approved);
  if (const json::value* list = approved.if_contains("imageHistory"); list && list->is_array()) {
    for (const json::value& e : list->get_array()) {
      if (e.is_object()) learn(e.get_object());
    }
  }
  // New claims grouped by asset, so that an asset named in several entries is loaded once and must
  // reference all the resources claimed for it.
  std::map<std::string, locator::IDSet> fresh;
  for (const json::value& e : history.get_array()) {
    if (!e.is_object()) return Fail(Conflict(kUnknown));
    const json::object& entry = e.get_object();
    std::string key = StringValue(entry.if_contains("storageKey"));
    std::string content = StringValue(entry.if_contains("content"));
    if (!key.empty() && !keys.contains(key)) return Fail(Conflict(kUnknown));
    if (key.empty() && content.empty()) return Fail(Conflict(kUnknown));
    if (!content.empty() && !contents.contains(content)) return Fail(Conflict(kUnknown));
    std::string asset = StringValue(entry.if_contains("assetId"));
    // An entry without an asset makes no claim to prove; its key and content have been checked by
    // now.
    if (asset.empty()) continue;
    std::string resource = ResourceOf(entry);
    if (resource.empty()) return Fail(Conflict(kAsset));
    if (!pairs.contains({asset, resource})) fresh[asset].insert(resource);
  }
  for (const auto& [asset, resources] : fresh) {
    ZX_ASSIGN_OR_RETURN(bool ok, AssetReferences(repo, user_id, asset, resources));
    if (!ok) return Fail(Conflict(kAsset));
  }
  return Ok();
}

// Whether the task's delivery stored the resource as one of its outputs.
// A picture the provider answered with a link is fetched after the task
// finished: its result keeps the provider's answer, and only the delivered
// output names the stored resource.
Result<bool> DeliveredResource(const Repository& repo, std::string_view user_id,
                               std::string_view task_id, std::string_view resource_id) {
  ZX_ASSIGN_OR_RETURN(std::vector<model::Result> rows,
                      repository::GenerationOutputResults(repo, task_id));
  for (const model::Result& row : rows) {
    // The row must belong to the user as well as to the task, and its URL is reduced to a resource
    // ID before comparison, so its exact spelling doesn't matter.
    if (row.user_id == user_id && locator::ResourceID(row.url) == resource_id) return true;
  }
  return false;
}

}  // namespace

// Searches at any depth for a member with one of the names and exactly the target value. With the
// key "storageKey", {"images":[{"storageKey":"resource:a"}]} matches "resource:a", but the same
// string under another name doesn't.
bool ResultContains(const json::value& v, const std::vector<std::string_view>& keys,
                    const json::value& target) {
  // An explicit stack instead of recursion, so deep nesting doesn't use up the call stack. It
  // holds pointers into v, which must stay unchanged during the search.
  std::vector<const json::value*> stack{&v};
  while (!stack.empty()) {
    const json::value* cur = stack.back();
    stack.pop_back();
    if (cur->is_object()) {
      for (const auto& [key, value] : cur->get_object()) {
        for (std::string_view k : keys) {
          if (key == k && JsonDeepEqual(value, target)) return true;
        }
        stack.push_back(&value);
      }
    } else if (cur->is_array()) {
      for (const json::value& e : cur->get_array()) stack.push_back(&e);
    }
  }
  return false;
}

// Compares the node's approved metadata with the metadata to be written. The task, its binding to
// the node and the resource are established first, because the comparison of fields further down
// relies on them. Missing committed metadata is treated as empty and so fails for want of a task.
Status ValidateResultMetadata(const Repository& repo, std::string_view user_id,
                              std::string_view run_id, std::string_view node_id,
                              const json::object& approved, const json::object* committed_in) {
  static const json::object kEmpty;
  const json::object& committed = committed_in != nullptr ? *committed_in : kEmpty;
  std::string task_id = StringValue(committed.if_contains("taskId"));
  if (task_id.empty()) task_id = StringValue(committed.if_contains("generationTaskId"));
  if (task_id.empty()) return Fail(Conflict("结果回写缺少真实任务"));

  ZX_ASSIGN_OR_RETURN(
      std::vector<model::CreationSubmission> subs,
      repository::CreationSubmissions(repo, std::string(user_id), std::string(run_id)));
  bool bound = false;
  for (const model::CreationSubmission& s : subs) {
    if (!s.task_id || *s.task_id != task_id) continue;
    auto request = TaskRequestFromJSON(s.request_json);
    // A submission whose request can't be read is passed over rather than failing the check, since
    // another one may still bind the task to this node.
    if (!request || !request->input) continue;
    if (StringValue(request->input->if_contains("nodeId")) == node_id) {
      bound = true;
      break;
    }
  }
  if (!bound) return Fail(Conflict("任务不属于当前创作节点"));

  ZX_ASSIGN_OR_RETURN(model::Task task, repository::TaskForUser(repo, user_id, task_id));
  if (task.status != "succeeded") return Fail(Conflict("生成任务尚未成功"));
  ZX_ASSIGN_OR_RETURN(json::value result, ParseJson(task.result_json));

  const std::string storage_key = StringValue(committed.if_contains("storageKey"));
  if (!storage_key.starts_with("resource:")) return Fail(Conflict("回写素材不是任务生成资源"));
  const std::string resource_id = storage_key.substr(std::string_view("resource:").size());
  // The task's own result is searched first; the delivery rows are loaded just when the key isn't
  // there.
  if (!ResultContains(result, {"storageKey"}, json::value(storage_key))) {
    ZX_ASSIGN_OR_RETURN(bool delivered, DeliveredResource(repo, user_id, task_id, resource_id));
    if (!delivered) return Fail(Conflict("回写素材不是任务生成资源"));
  }
  ZX_ASSIGN_OR_RETURN(model::Resource resource,
                      repository::ResourceForUser(repo, user_id, resource_id));
  if (resource.status != "ready") return Fail(Conflict("任务资源尚未就绪"));
  for (const auto& [key, value] : approved) {
    // This concerns presence alone. A key that is kept with another value, null included, is
    // judged in the loop over the committed fields.
    if (!committed.contains(key)) return Fail(Conflict("结果回写不能移除已有字段"));
  }
  const std::string file_address = "/api/resources/" + resource.id + "/file";

  for (const auto& [key, value] : committed) {
    // Fields equal to the approved ones need no proof, so values set by hand pass as long as they
    // are left alone.
    if (JsonDeepEqual(value, ValueOf(approved, key))) continue;
    if (key == "taskId" || key == "generationTaskId") {
      if (!value.is_string() || value.get_string() != task_id) {
        return Fail(Conflict("任务引用不匹配"));
      }
    } else if (key == "status") {
      if (!value.is_string() || value.get_string() != "success") {
        return Fail(Conflict("结果状态不匹配"));
      }
    } else if (key == "assetId") {
      ZX_ASSIGN_OR_RETURN(bool ok,
                          AssetReferences(repo, user_id, StringValue(&value), {resource.id}));
      if (!ok) return Fail(Conflict("素材记录不属于任务结果资源"));
    } else if (key == "imageHistory") {
      ZX_RETURN_IF_ERROR(ValidateImageHistoryResultWrite(repo, user_id, approved, value,
                                                         storage_key, file_address));
    } else {
      // A field is accepted if it equals the stored resource's value or occurs in the task's
      // result under one of the listed names. A naturalWidth of 1024 passes when the resource is
      // 1024 wide, or when the result has "width": 1024 at some depth.
      std::optional<json::value> expected;
      std::vector<std::string_view> result_keys;
      if (key == "content") {
        expected = json::value(file_address);
        result_keys = {"url", "imageUrl", "videoUrl", "content"};
      } else if (key == "storageKey") {
        expected = json::value(storage_key);
        result_keys = {"storageKey"};
      } else if (key == "naturalWidth") {
        expected = json::value(resource.width);
        result_keys = {"width", "naturalWidth"};
      } else if (key == "naturalHeight") {
        expected = json::value(resource.height);
        result_keys = {"height", "naturalHeight"};
      } else if (key == "durationMs") {
        expected = json::value(resource.duration_ms);
        result_keys = {"durationMs"};
      } else if (key == "bytes") {
        expected = json::value(resource.size);
        result_keys = {"bytes", "size"};
      } else if (key == "mimeType") {
        expected = json::value(resource.mime_type);
        result_keys = {"mimeType"};
      } else {
        // Names without a branch above may not change, so a new kind of result field must be added
        // here before it can be written back.
        return Fail(Conflict("结果回写试图修改手工字段"));
      }
      if (!JsonDeepEqual(value, *expected) && !ResultContains(result, result_keys, value)) {
        return Fail(Conflict("回写资源字段不属于真实任务结果"));
      }
    }
  }
  return Ok();
}

}  // namespace zolvex::creation
