// The stage texts of a succeeded task that belong to the delivery of its
// outputs, and the test of a delivery that is paused: while paused or timed
// out, no delivery, download or recovery touches the task.
//
// Constants and a pure function; safe from any thread.
#pragma once

#include <string_view>

#include "store/model/task_records.h"

namespace zolvex::taskdelivery {

inline constexpr std::string_view kStageFetchingResults = "正在取回结果";
inline constexpr std::string_view kStageDelivered = "生成完成";

// "delivery_paused" or "delivery_timed_out".
inline bool DeliveryPaused(std::string_view stage) {
  return stage == model::kTaskStageDeliveryPaused || stage == model::kTaskStageDeliveryTimedOut;
}

}  // namespace zolvex::taskdelivery
