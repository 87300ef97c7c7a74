/*
 * Prepares an asset deletion from plain values: it checks the caller's status condition, words the
 * message about remaining users, and turns resources keyed by storage identity into pending jobs.
 * The identity is what lets several resource rows for one stored object collapse into a single
 * job.
 */
#include "library/asset/deletion.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/kernel/app_error.h"
#include "base/kernel/random.h"
#include "base/kernel/text.h"

namespace zolvex::asset {

Result<std::string> NormalizeExpectedAssetStatus(
    const std::optional<std::vector<std::string>>& expected) {
  // A missing list, an empty one and a blank first element all mean that no condition was asked
  // for.
  if (!expected || expected->empty()) return std::string();
  std::string status = Trim(expected->front());
  if (status.empty()) return std::string();
  // Case matters: the stored status is always lower-case, and a condition
  // that does not match it exactly must not pass silently.
  if (status == model::kAssetStatusArchived) return status;
  return Fail(NewAppError(400, "删除条件无效"));
}

std::string OccupiedMessage(const std::vector<ResourceUsage>& usages) {
  std::set<std::string> seen;
  std::vector<std::string> labels;
  for (const ResourceUsage& u : usages) {
    // The NUL keeps the two parts apart: kind "a" with id "bc" and kind "ab" with id "c" would
    // otherwise give the same key. For a repeated key the first title is kept.
    std::string key = u.kind + '\0' + u.id;
    if (!seen.insert(std::move(key)).second) continue;
    std::string name = Trim(u.title);
    if (name.empty()) name = u.id;
    labels.push_back(u.kind + "「" + TruncateRunes(name, 32) + "」");
  }
  if (labels.empty()) return {};
  // Sorting before the cut makes the three names shown independent of input order.
  std::sort(labels.begin(), labels.end());
  if (labels.size() > 3) {
    // Taken before the resize, so five users read as three names followed by "等 5 处".
    const size_t total = labels.size();
    labels.resize(3);
    labels.push_back(fmt::format("等 {} 处", total));
  }
  std::string joined;
  for (const std::string& l : labels) {
    if (!joined.empty()) joined += "、";
    joined += l;
  }
  return "素材仍被" + joined + "引用，请先在对应画布、任务或业务记录中解除引用后再删除";
}

std::string StorageIdentity(const model::Resource* resource) {
  if (!resource) return {};
  // Only the provider is normalized; endpoint, bucket and object key are compared byte for byte.
  std::string provider = ToLowerAscii(Trim(resource->provider));
  if (provider.empty()) provider = "local";
  std::string out = provider;
  for (const std::string* part : {&resource->endpoint, &resource->bucket, &resource->object_key}) {
    out += '\0';
    out += *part;
  }
  return out;
}

std::vector<model::ResourceDeletionJob> DeletionJobs(
    std::string_view user_id, const std::map<std::string, model::Resource>& by_identity,
    const Clock& clock) {
  std::vector<model::ResourceDeletionJob> jobs;
  if (by_identity.empty()) return jobs;
  const TimePoint due = clock.Now();
  for (const auto& [identity, r] : by_identity) {  // std::map: byte order
    model::ResourceDeletionJob job;
    job.id = NewID();
    job.user_id = std::string(user_id);
    job.resource_id = r.id;
    // Copied as stored, not in the normalized form used for the identity.
    job.provider = r.provider;
    job.endpoint = r.endpoint;
    job.bucket = r.bucket;
    job.storage_setting_id = r.storage_setting_id;
    job.object_key = r.object_key;
    job.status = std::string(model::kResourceDeletionStatusPending);
    job.next_attempt_at = due;
    jobs.push_back(std::move(job));
  }
  return jobs;
}

}  // namespace zolvex::asset
