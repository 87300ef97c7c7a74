#include "library/resource/task_completions.h"

#include <utility>

namespace zolvex::resource {

Status TaskCompletions::Save(model::Task& task, std::string_view result_json,
                             std::string_view raw_result, bool keep_raw) const {
  std::string prepared(result_json);
  if (deps_.prepare_result) {
    ZX_ASSIGN_OR_RETURN(prepared, deps_.prepare_result(task, result_json));
  }
  CompletionSave save;
  save.result_json = std::move(prepared);
  save.payload = std::string(raw_result);
  save.store_payload = keep_raw;
  save.input = deps_.input;
  save.workflow_source = deps_.workflow_source;
  save.clock = deps_.clock;
  ZX_RETURN_IF_ERROR(
      SaveTaskCompletionWithLoader(deps_.repo, deps_.lock, deps_.policy, task, save));
  // The slow delivery pass takes the result at once instead of at its next
  // tick; a signal already pending covers this one too.
  if (deps_.delivery_wakeup != nullptr) deps_.delivery_wakeup->Signal();
  return Ok();
}

}  // namespace zolvex::resource
