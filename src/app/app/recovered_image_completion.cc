/*
 * Saves a recovered image's result in two steps, media first and completion second, over two
 * pointers published by Bind and read by Save on other threads.
 */
#include "app/app/recovered_image_completion.h"

#include <boost/json.hpp>
#include <string>
#include <utility>

#include "app/app/generation_road.h"
#include "app/app/workspace_basics.h"
#include "base/kernel/json.h"
#include "library/resource/task_completions.h"
#include "providers/generation/json_map.h"

namespace zolvex::app {

void RecoveredImageCompletion::Bind(const GenerationRoad& road,
                                    const resource::TaskCompletions* completions) {
  // Stored before the road, because Save loads the road first: a Save that sees the new road also
  // sees this pointer.
  completions_.store(completions, std::memory_order_release);
  road_.store(&road, std::memory_order_release);
}

// Its inline media become stored resources first, then the completion is
// saved within the quota.
Status RecoveredImageCompletion::Save(model::Task& task, std::string_view result_json,
                                      std::string_view canvas_ops_json, bool has_canvas_ops) const {
  const GenerationRoad* road = road_.load(std::memory_order_acquire);
  // Checked before parsing, so an unbound save touches neither the task nor the media.
  if (road == nullptr) return Fail(WorkspaceNotInitialized());
  ZX_ASSIGN_OR_RETURN(boost::json::object parsed, ParseJsonObject(result_json));
  ZX_ASSIGN_OR_RETURN(
      generation::JsonMap stored,
      road->PersistTaskGeneratedMediaResult(generation::JsonMap(std::move(parsed)), task));
  // When the road hands back an empty map, the caller's original text is saved unchanged.
  const std::string result = stored.get() ? WriteJson(*stored.get()) : std::string(result_json);
  const resource::TaskCompletions* completions = completions_.load(std::memory_order_acquire);
  if (completions == nullptr) return Fail(WorkspaceNotInitialized());
  return completions->Save(task, result, canvas_ops_json, has_canvas_ops);
}

}  // namespace zolvex::app
