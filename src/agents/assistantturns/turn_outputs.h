// What an assistant turn produced, as its history shows it: the timeline
// renders it started, then the project archives it exported. Outputs whose
// task, canvas, receipt or archive no longer match are left out.
//
// Pure reads over the ledger and the repository; safe from any thread.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/kernel/error.h"
#include "store/repository/core/repository.h"

namespace zolvex::assistantturns {

class Service;

// One output of an assistant turn. JSON: "taskId" (always), "kind",
// "sourceRevision", "resourceId" and "fileName" (left out when empty).
struct TurnOutput {
  std::string task_id;
  std::string kind;  // "video" or "project"
  std::optional<int64_t> source_revision;
  std::string resource_id;
  std::string file_name;

  bool operator==(const TurnOutput&) const = default;
};
boost::json::array TurnOutputsToJson(const std::vector<TurnOutput>& outputs);

// The user's turn on the canvas: its renders (kind "video"), then its
// project archives (kind "project"); empty for a turn that is not there.
Result<std::vector<TurnOutput>> TurnOutputs(const Service& ledger,
                                            const repository::Repository& repo,
                                            const std::string& user_id,
                                            const std::string& zadavu_id,
                                            const std::string& turn_id);

}  // namespace zolvex::assistantturns
