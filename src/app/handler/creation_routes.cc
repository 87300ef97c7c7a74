/*
 * Turns requests on creation runs into calls on the run service through two handler makers, Read
 * and Write. Each binds a command word at registration, so the path and not the body decides what
 * is done. A write passes the guard, the user lookup, the body read and the decoding in that order
 * before Dispatch gets it. Service answers that are JSON text are parsed and placed in the usual
 * envelope.
 */
#include "app/handler/creation_routes.h"

#include <algorithm>
#include <boost/json.hpp>
#include <string>
#include <utility>

#include "app/handler/guards.h"
#include "app/handler/request_context.h"
#include "app/handler/root.h"
#include "base/kernel/json.h"
#include "store/model/task_records.h"
#include "system/http/envelope.h"
#include "workbench/canvas/host.h"
#include "workbench/creation/service.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;

// The acting user; nullopt once a failure is written, also the 503 of a
// workspace without a run service.
std::optional<model::User> RunsUser(http::Request& r, http::ResponseWriter& w,
                                    const Services* services, const CreationRuns& runs) {
  // The handlers use `runs` without a test of their own, so they depend on this one.
  if (!runs || services == nullptr || services->scope == nullptr) {
    http::WriteFailure(r, w, 503, 503, "unavailable", kUnavailableMessage);
    return std::nullopt;
  }
  return ActingUser(r, w, *services);
}

// The text is parsed so that it goes out as a JSON value and not as one quoted string. Text that
// does not parse is answered as a service failure.
void AnswerJsonText(http::Request& r, http::ResponseWriter& w, const Result<std::string>& text) {
  if (!text) return http::FailService(r, w, text.error());
  auto value = ParseJson(*text);
  if (!value) return http::FailService(r, w, value.error());
  http::Ok(r, w, std::move(*value));
}

// Any word other than "list" and "get" ends in the snapshot read, so a new read command needs its
// own branch before that last line.
http::HandlerFunc Read(const Services* services, CreationRuns runs, std::string command) {
  return [services, runs = std::move(runs), command = std::move(command)](http::Request& r,
                                                                          http::ResponseWriter& w) {
    auto user = RunsUser(r, w, services, runs);
    if (!user) return;
    if (command == "list") return AnswerJsonText(r, w, runs->List(user->id));
    if (command == "get") return AnswerJsonText(r, w, runs->Get(user->id, r.Param("id")));
    AnswerJsonText(r, w, runs->ZadavuSnapshot(user->id, r.Param("id")));
  };
}

http::HandlerFunc Write(const Services* services, CreationRuns runs, std::string command) {
  return [services, runs = std::move(runs), command = std::move(command)](http::Request& r,
                                                                          http::ResponseWriter& w) {
    // First of all steps, so a refused caller costs neither a user lookup nor a body read.
    if (!RequireTrustedDesktopWritePrincipal(r, w, kCreationWriteRefusal)) return;
    auto user = RunsUser(r, w, services, runs);
    if (!user) return;
    // The larger of the two counts: with a canvas limit of 1048576 the body may still have
    // 71303168 bytes.
    const int64_t limit = std::max(canvas::EffectiveRequestMaxBodyBytes(), kCreationMinBodyLimit);
    auto body = r.ReadBody(limit);
    if (!body) {
      return http::WriteFailure(r, w, 400, 400, "invalid_argument", body.error().Text());
    }
    auto cmd = creation::DecodeCommand(*body);
    if (!cmd) return http::FailService(r, w, cmd.error());
    // Set after decoding, so the ids of this request replace any that the decoded command holds.
    cmd->task.trace_id = TraceID(r);
    cmd->task.request_id = RequestID(r);
    auto answer = runs->Dispatch(user->id, r.Param("id"), command, *cmd);
    if (!answer) return http::FailService(r, w, answer.error());
    // A task is answered directly; without one, `json` holds either the text or a failure of its
    // own.
    if (answer->task) return http::Ok(r, w, bj::value_from(*answer->task));
    AnswerJsonText(r, w, answer->json);
  };
}

}  // namespace

void RegisterCreationRoutes(http::Group& api, const Services* services, CreationRuns runs) {
  api.Get("/creation-runs", Read(services, runs, "list"));
  api.Post("/creation-runs", Write(services, runs, "create"));
  api.Get("/creation-runs/:id", Read(services, runs, "get"));
  api.Handle("PATCH", "/creation-runs/:id", Write(services, runs, "save"));
  // Here one word is both the end of the path and the command. Some routes below differ:
  // "submissions/approve" sends "approve", which is another command than "proposal-approve", and
  // "zadavu-commit" sends "commit".
  for (const char* word :
       {"claim", "heartbeat", "release", "proposal-approve", "proposal-invalidate"}) {
    api.Post(std::string("/creation-runs/:id/") + word, Write(services, runs, word));
  }
  api.Post("/creation-runs/:id/submissions/prepare", Write(services, runs, "prepare"));
  api.Post("/creation-runs/:id/submissions/approve", Write(services, runs, "approve"));
  api.Post("/creation-runs/:id/execute", Write(services, runs, "execute"));
  api.Post("/creation-runs/:id/zadavu", Write(services, runs, "zadavu"));
  api.Get("/creation-runs/:id/zadavu-snapshot", Read(services, runs, "snapshot"));
  api.Post("/creation-runs/:id/zadavu-commit", Write(services, runs, "commit"));
}

}  // namespace zolvex::handler
