// What the local API hands the application for one creation-run action:
// the run command with the generation request as the program's own task
// create request, and its conversion into the creation service's command.
//
// A plain value; one thread at a time.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/app/task_requests.h"
#include "workbench/creation/service.h"

namespace zolvex::app {

struct CreationRequest : creation::Guard {
  std::string client_key;                      // "clientKey"
  std::string zadavu_id;                       // "zadavuId"
  int64_t revision = 0;                        // "revision"
  int64_t expected_epoch = 0;                  // "expectedEpoch"
  std::optional<boost::json::value> state;     // "state"
  std::string status;                          // "status"
  int64_t proposal_version = 0;                // "proposalVersion"
  std::optional<boost::json::value> proposal;  // "proposal"
  std::vector<creation::ZadavuOp> ops;         // "ops"
  std::string item_key;                        // "itemKey"
  CreateTaskRequest request;                   // "request"
  std::vector<std::string> submission_ids;     // "submissionIds"
  std::string submission_id;                   // "submissionId"
  std::string expected_snapshot_hash;          // "expectedSnapshotHash"
  std::string document;                        // "document", raw JSON text
};

// Every field under its own name; the command's task is never prepare-only
// and carries no admission id.
creation::Command ToCreationCommand(const CreationRequest& request);
// The request a decoded route body gives, with the request's correlation
// ids.
CreationRequest CreationRequestFromCommand(const creation::Command& command);

}  // namespace zolvex::app
