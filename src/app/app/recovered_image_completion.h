// RecoveredImageCompletion is how a recovered image's result is stored: as
// a run's result is, its inline media stored as resources by the
// generation road, then saved by the one completion save. The road holds it
// from its start, while the completion save is built over the road; so the
// builder binds the two once the save exists, before any image can be
// recovered (the worker has not started). Unbound, a save answers that the
// workspace is not initialised. It is the one part the builder binds after
// building it.
//
// Threading contract: Bind runs once, on the builder's thread; Save from
// any thread at once. What Bind is handed must outlive it.
#pragma once

#include <atomic>
#include <string_view>

#include "base/kernel/error.h"
#include "store/model/task_records.h"
#include "tasks/mediaattempt/service.h"

namespace zolvex::resource {
class TaskCompletions;
}

namespace zolvex::app {

class GenerationRoad;

class RecoveredImageCompletion final : public mediaattempt::Completion {
 public:
  void Bind(const GenerationRoad& road, const resource::TaskCompletions* completions);
  Status Save(model::Task& task, std::string_view result_json, std::string_view canvas_ops_json,
              bool has_canvas_ops) const override;

 private:
  std::atomic<const GenerationRoad*> road_{nullptr};
  std::atomic<const resource::TaskCompletions*> completions_{nullptr};
};

}  // namespace zolvex::app
