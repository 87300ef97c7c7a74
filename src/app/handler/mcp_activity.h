// What outside agents did through the business gateway: a gateway request
// marked by the tool server (X-Zolvex-MCP: 1) carries an activity record,
// the success writer fills in the tasks the call produced, and after the
// answer one row per call is stored; the owner's page lists the newest.
//
// The record belongs to its request; the store serialises the writes.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/handler/business_catalog.h"
#include "app/handler/ports.h"
#include "base/kernel/clock.h"
#include "store/model/assistant_records.h"
#include "store/repository/core/repository.h"
#include "system/http/router.h"

namespace zolvex::handler {

struct MCPActivity {
  model::MCPCall call;
  std::vector<std::string> task_ids;
};

// Called by the outer request router for a request it admits to the
// gateway; `tool` is the matched tool (nullptr for the operation route).
void WithMCPClient(http::Request& request, std::string client_kind, const BusinessTool* tool,
                   const Clock& clock = RealClock());
// The request's activity record, or nullptr.
MCPActivity* ActivityFor(const http::Request& request);

// Router-wide: stores the finished call's row. `quota_per_yuan` gives the
// managed account's rate (0 without one).
http::Middleware MCPActivityRecorder(std::string user_id, std::function<int64_t()> quota_per_yuan,
                                     repository::Repository repo);

// GET "/agent-clients/activity": the ten newest calls, for the desktop page
// or a holder of the owner token in `data_dir`.
void RegisterMCPActivity(http::Group& api, repository::Repository repo, std::string user_id,
                         std::filesystem::path data_dir,
                         std::function<bool(const http::Request&)> desktop_trust);

}  // namespace zolvex::handler
