/*
 * Follows a marked gateway request from admission to a stored row. WithMCPClient puts a record and
 * a result observer into the request's context, the observer reads the success answer through
 * CaptureMCPResult, and MCPActivityRecorder writes the row once the handler has returned. The
 * record must therefore be attached before the recorder runs. Its `billing` steers the flow: it
 * starts as "unknown" for tools that may cost something and "none" for the rest, and only
 * "unknown" lets an answer be read. RegisterMCPActivity serves the stored rows.
 */
#include "app/handler/mcp_activity.h"

#include <boost/json.hpp>

#include "app/handler/guards.h"
#include "base/kernel/logger.h"
#include "base/kernel/time_text.h"
#include "store/repository/tasks/mcp_call_store.h"
#include "system/http/envelope.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;

// A type of its own for the context lookup, which goes by type; copies of the context share one
// record through the pointer.
struct ActivityValue {
  std::shared_ptr<MCPActivity> activity;
};

// Fills the record from the data of a success answer.
void CaptureMCPResult(MCPActivity& activity, const bj::value& data, http::OkKind kind) {
  // Once billing is settled as "none" or "replay", later answers leave the record alone.
  if (activity.call.billing != "unknown" || data.is_null()) return;
  if (kind == http::OkKind::kOperationResult && data.is_object()) {
    const bj::object& o = data.get_object();
    // A replayed operation returns before the task ids are read, so its row isn't tied to tasks
    // the first call made.
    if (const bj::value* replayed = o.if_contains("replayed");
        replayed != nullptr && replayed->is_bool() && replayed->get_bool()) {
      activity.call.billing = "replay";
      return;
    }
    const bj::value* result = o.if_contains("result");
    if (result == nullptr || !result->is_object()) return;
    const bj::object& r = result->get_object();
    // An operation waiting for approval has produced nothing yet, so it is recorded as costing
    // nothing and without tasks.
    if (const bj::value* status = r.if_contains("status");
        status != nullptr && status->is_string() && status->get_string() == "pending_approval") {
      activity.call.billing = "none";
      return;
    }
    if (const bj::value* review = r.if_contains("review");
        review != nullptr && review->is_object()) {
      const bj::value* model = review->get_object().if_contains("model");
      // A review without a text model leaves the name empty, and the activity page then omits
      // "model".
      activity.call.model_name =
          model != nullptr && model->is_string() ? std::string(model->get_string()) : "";
    }
    if (const bj::value* ids = r.if_contains("taskIds"); ids != nullptr && ids->is_array()) {
      for (const bj::value& id : ids->get_array()) {
        if (id.is_string()) activity.task_ids.emplace_back(id.get_string());
      }
    }
    return;
  }
  if (kind == http::OkKind::kTask && data.is_object()) {
    // A plain task answer names a single task, so its id replaces the list, where an operation
    // result appends each id it holds.
    if (const bj::value* id = data.get_object().if_contains("id");
        id != nullptr && id->is_string()) {
      activity.task_ids = {std::string(id->get_string())};
    }
  }
}

}  // namespace

void WithMCPClient(http::Request& request, std::string client_kind, const BusinessTool* tool,
                   const Clock& clock) {
  // Without the marker no record is attached, and the recorder later passes the request through
  // without storing a row.
  if (request.Header("X-Zolvex-MCP") != "1") return;
  auto activity = std::make_shared<MCPActivity>();
  activity->call.client = std::move(client_kind);
  activity->call.tool = tool != nullptr ? tool->id : "";
  // The tool list has no matched tool, so it is given a name here; a record whose tool stays empty
  // is not stored.
  if (request.path == "/api/business/tools") activity->call.tool = "business.list";
  activity->call.created_at = clock.Now();
  // Transcriptions are named by id because they count as paid even if the tool isn't flagged as
  // submitting a generation.
  bool paid = tool != nullptr &&
              (tool->submits_generation || tool->id == "business_post_timeline_transcriptions");
  activity->call.billing = paid ? "unknown" : "none";
  // The observer holds the record weakly, so it doesn't keep it alive; once the record is gone,
  // both callbacks do nothing.
  std::weak_ptr<MCPActivity> weak = activity;
  request.ctx = request.ctx.WithValue(ActivityValue{activity})
                    .WithValue(http::ResultObserver{
                        [weak](const bj::value& data, http::OkKind kind) {
                          if (auto a = weak.lock()) CaptureMCPResult(*a, data, kind);
                        },
                        // Only a call whose cost is not known yet reads its answer.
                        [weak](http::OkKind) {
                          auto a = weak.lock();
                          return a != nullptr && a->call.billing == "unknown";
                        }});
}

MCPActivity* ActivityFor(const http::Request& request) {
  const auto* v = request.ctx.Value<ActivityValue>();
  return v == nullptr ? nullptr : v->activity.get();
}

http::Middleware MCPActivityRecorder(std::string user_id, std::function<int64_t()> quota_per_yuan,
                                     repository::Repository repo) {
  return [user_id, quota_per_yuan, repo](http::Request& r, http::ResponseWriter& w,
                                         const http::HandlerFunc& next) {
    // The shared pointer is taken before `next`, so the record survives even if a handler replaces
    // the request's context.
    const auto* value = r.ctx.Value<ActivityValue>();
    std::shared_ptr<MCPActivity> activity = value != nullptr ? value->activity : nullptr;
    next(r, w);
    if (!activity || activity->call.tool.empty()) return;
    model::MCPCall call = activity->call;
    call.user_id = user_id;
    // The row's time is the repository's clock after the handler has finished, not the time set at
    // admission.
    call.created_at = repo.Now();
    // The rate is asked for only when the call produced tasks and a rate function was given.
    if (!activity->task_ids.empty() && quota_per_yuan) call.quota_per_yuan = quota_per_yuan();
    call.failed = w.StatusCode() >= 400;
    // The handler has already answered, so a failed write is logged and doesn't change the
    // response.
    if (auto stored = repository::RecordMCPCall(repo, call, activity->task_ids); !stored) {
      ProcessLogger("handler").Warn("record MCP call: " + stored.error().Text());
    }
  };
}

void RegisterMCPActivity(http::Group& api, repository::Repository repo, std::string user_id,
                         std::filesystem::path data_dir,
                         std::function<bool(const http::Request&)> desktop_trust) {
  api.Get("/agent-clients/activity",
          [repo, user_id, data_dir, desktop_trust](http::Request& r, http::ResponseWriter& w) {
            // An empty folder is answered as an error before the trust check, which needs that
            // folder.
            if (data_dir.empty()) {
              return http::FailService(r, w, Error::New("no credential folder"));
            }
            if (!RequireDesktopUITrust(r, w, data_dir, desktop_trust)) return;
            auto calls = repository::RecentMCPCalls(repo, user_id);
            if (!calls) return http::FailService(r, w, calls.error());
            bj::array rows;
            for (const model::MCPCall& c : *calls) {
              bj::object row;
              row["id"] = c.id;
              row["at"] = FormatRfc3339(c.created_at);
              row["client"] = c.client;
              row["tool"] = c.tool;
              // "failed", "model" and "amountCny" are left out when they have nothing to say, so a
              // reader must treat a missing "failed" as success.
              if (c.failed) row["failed"] = true;
              row["billing"] = c.billing;
              if (!c.model_name.empty()) row["model"] = c.model_name;
              if (c.amount_cny) row["amountCny"] = *c.amount_cny;
              rows.push_back(std::move(row));
            }
            http::Ok(r, w, rows);
          });
}

}  // namespace zolvex::handler
