/*
 * Derives values from a run's steps without changing them. TimelineProject sorts the edges into a
 * node, looks up the step behind each one, resolves its resource and appends a clip, with the
 * project's duration as running total and next start. ImageCandidates walks edges and steps in the
 * same way but collects resource ids, and TextOutput needs only the task.
 */
#include "workbench/canvasworkflow/step_advance.h"

#include <algorithm>
#include <boost/json.hpp>
#include <cmath>
#include <set>

#include "base/kernel/json.h"
#include "workbench/canvasworkflow/json_fields.h"

namespace zolvex::canvasworkflow {
namespace {

namespace json = boost::json;
using fields::Invalid;

// 12 hours, the same bound that Seconds applies as 43200 seconds.
constexpr int64_t kMaxTimelineMs = 43'200'000;
constexpr char kBadTrim[] = "裁剪起止时间无效，结束时间必须大于开始时间";

}  // namespace

// The range is checked before the conversion, so the cast cannot overflow. 0.0625 gives 62.5 and
// rounds to 63. A number written as a string is refused.
Result<int64_t> Seconds(const json::value* v) {
  if (v == nullptr || !v->is_number()) return Fail("时间必须是数字");
  const double seconds = v->to_number<double>();
  if (!std::isfinite(seconds) || seconds < 0 || seconds > 43200) return Fail("时间超出支持范围");
  return static_cast<int64_t>(std::llround(seconds * 1000));
}

Result<std::pair<editing::Project, editing::Options>> TimelineProject(
    const ResourceResolver& resolve, const std::vector<Edge>& edges, const StepPointers& steps,
    const Node& node) {
  std::vector<const Edge*> inputs;
  for (const Edge& e : edges) {
    if (e.to == node.id) inputs.push_back(&e);
  }
  // A stable sort keeps edges with equal order in their listed sequence, so the same workflow
  // always merges its clips the same way.
  std::stable_sort(inputs.begin(), inputs.end(),
                   [](const Edge* a, const Edge* b) { return a->order < b->order; });
  editing::Project project;
  project.version = 2;
  editing::Track track;
  track.id = "video";
  track.kind = "video";
  track.visible = true;
  project.tracks.push_back(track);
  editing::Options options;

  const bool trim = node.operation_id == "video.trim";
  if (trim) {
    if (inputs.size() != 1) return Fail(Invalid("视频裁剪需要一个视频输入"));
  } else if (node.operation_id == "video.merge") {
    if (inputs.size() < 2) return Fail(Invalid("视频合并需要至少两个视频输入"));
  } else {
    return Fail(Invalid("不支持的本地视频操作"));
  }
  for (size_t j = 0; j < inputs.size(); ++j) {
    auto step = steps.find(inputs[j]->from);
    // Both are required: a step may have a resource without having succeeded, or the reverse.
    if (step == steps.end() || step->second->status != kStepSucceeded ||
        step->second->resource_id.empty()) {
      return Fail(Invalid("视频输入尚未完成或没有已保存的素材"));
    }
    const std::string& resource_id = step->second->resource_id;
    ZX_ASSIGN_OR_RETURN(model::Resource resource, resolve(resource_id));
    int64_t length = resource.duration_ms;
    int64_t source_start = 0;
    if (trim) {
      const json::value* start_member = node.config.if_contains("startSeconds");
      // A missing start means 0, whereas a missing end is refused, because Seconds fails on null.
      Result<int64_t> start = start_member == nullptr ? Result<int64_t>(0) : Seconds(start_member);
      Result<int64_t> end = Seconds(node.config.if_contains("endSeconds"));
      // Replaces the plain errors of Seconds with the user's 400. A start of 2 and an end of 5
      // give a length of 3000 and a source start of 2000.
      if (!start || !end || *start >= *end) return Fail(Invalid(kBadTrim));
      // A recorded duration of 0 means the length is unknown, so the end cannot be compared. A
      // trim still goes on, while a merge fails the length check below.
      if (resource.duration_ms > 0 && resource.duration_ms < *end) {
        return Fail(Invalid("裁剪结束时间不能超过视频时长"));
      }
      length = *end - *start;
      source_start = *start;
    }
    // Compares with the room that is left: at a total of 43,000,000 a clip may last 200,000 more.
    // The total thus never passes the limit.
    if (length < 1 || length > kMaxTimelineMs - project.duration_ms) {
      return Fail(Invalid("视频时长缺失或超出支持范围，请先更新素材信息"));
    }
    // Only the first clip sets the output size; later clips of another size do not change it.
    if (j == 0 && resource.width > 0 && resource.height > 0) {
      options.width = static_cast<int>(fields::EvenUp(resource.width));
      options.height = static_cast<int>(fields::EvenUp(resource.height));
    }
    const std::string id = "video-" + std::to_string(j);
    editing::Clip clip;
    clip.id = id;
    clip.node_id = id;
    clip.kind = "video";
    clip.track_id = "video";
    // Read before the total grows below: clips of 4000 and 3000 start at 0 and 4000, and the
    // project ends at 7000.
    clip.start_ms = project.duration_ms;
    clip.duration_ms = length;
    clip.source_start_ms = source_start;
    clip.source_duration_ms = resource.duration_ms;
    clip.volume = 1;
    clip.direct = editing::DirectMedia{id, "", "video", "resource:" + resource_id};
    project.clips.push_back(std::move(clip));
    project.duration_ms += length;
  }
  return std::pair{std::move(project), options};
}

std::vector<Value> ImageCandidates(const StepPointers& steps, const Node& node,
                                   const Definition& definition) {
  std::vector<Value> out;
  std::set<std::string> seen;
  auto offer = [&](const Value& v) {
    // The insert reports true only for an id not seen before, so the first offer keeps its place
    // and repeats are dropped.
    if (!v.resource_id.empty() && seen.insert(v.resource_id).second) out.push_back(v);
  };
  // Follows the definition's edge list as it stands, not the edges' order field that
  // TimelineProject sorts by.
  for (const Edge& e : definition.edges) {
    if (e.to != node.id) continue;
    auto step = steps.find(e.from);
    if (step == steps.end()) continue;
    // A step that has settled on a resource offers only that one, and its candidates are ignored.
    if (!step->second->resource_id.empty()) {
      offer(Value{step->second->resource_id, ""});
    } else {
      for (const Value& v : step->second->candidates) offer(v);
    }
  }
  return out;
}

std::string TextOutput(const model::Task& task) {
  auto parsed = ParseJson(task.result_json);
  if (parsed && parsed->is_object()) {
    for (const char* key : {"text", "content", "output"}) {
      const json::value* v = parsed->as_object().if_contains(key);
      // An empty string does not count, so {"text":"","content":"a"} gives "a".
      if (v != nullptr && v->is_string() && !v->as_string().empty()) {
        return std::string(v->as_string());
      }
    }
  }
  return task.text_draft;
}

}  // namespace zolvex::canvasworkflow
