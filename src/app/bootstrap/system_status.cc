/*
 * Gathers the start, drain, database, plugin and schema states into one JSON snapshot and serves
 * it on the health and version routes. Start-up and readiness each pick one flag from their
 * snapshot and turn it into 200 or 503, with the snapshot as the data in both cases. Nothing is
 * cached, so an answer reflects the moment of its request.
 */
#include "app/bootstrap/system_status.h"

#include <boost/json.hpp>

#include "base/buildinfo/buildinfo.h"
#include "base/kernel/json.h"
#include "store/database/schema_check.h"

namespace zolvex::bootstrap {
namespace {

namespace json = boost::json;

// The envelope's own keys sorted ("code", "data", "msg"); the records
// inside keep their field order.
void Answer(http::ResponseWriter& w, int status, int code, const json::value& data,
            std::string_view msg) {
  std::string body =
      "{\"code\":" + std::to_string(code) + ",\"data\":" + WriteJson(data) + ",\"msg\":";
  AppendJsonString(body, msg);
  body += "}";
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  w.Write(body);
}

}  // namespace

void SystemStatus::BeginDrain() {
  // The flag is set before the runtime is told, so snapshots that begin once the worker is
  // draining already report it.
  draining_ = true;
  if (runtime_ != nullptr) runtime_->BeginDrain();
}

json::object SystemStatus::Snapshot(const Context& ctx) const {
  bool started = started_.load();
  bool draining = draining_.load();
  // These values stand when the database is absent, the request is already cancelled or a check
  // fails, so the answer has the same shape in every case.
  database::SchemaStatus schema{0, database::kCurrentSchemaVersion, false};
  bool db_ok = false, runtime_ok = false, schema_ok = false;
  int64_t active = 0;
  if (runtime_ != nullptr) active = runtime_->ActiveWorkerTasks();
  if (plugins_ != nullptr) runtime_ok = static_cast<bool>(plugins_->Validate());
  if (db_ != nullptr && !ctx.Done()) {
    db_ok = static_cast<bool>(db_->Exec("SELECT 1"));
    if (db_ok) {
      // The schema is read only after "SELECT 1" succeeds; a failed database therefore reports
      // both checks as false.
      if (auto read = database::ReadSchemaStatus(*db_); read && read->ready) {
        schema = *read;
        schema_ok = true;
      }
    }
  }
  bool ready = started && !draining && db_ok && runtime_ok && schema_ok;
  json::object o;
  // Draining wins over the rest, then readiness. "unhealthy" means started with some check
  // failing, and "starting" means MarkStarted has not been called.
  o["status"] = draining ? "draining" : ready ? "ok" : started ? "unhealthy" : "starting";
  o["ready"] = ready;
  o["started"] = started;
  o["draining"] = draining;
  o["activeWorkerTasks"] = active;
  o["build"] = buildinfo::ToJson(buildinfo::Current());
  o["schema"] = {
      {"current", schema.current}, {"expected", schema.expected}, {"ready", schema.ready}};
  o["checks"] = {{"database", db_ok}, {"runtime", runtime_ok}, {"schema", schema_ok}};
  return o;
}

bool SystemStatus::Ready(const Context& ctx) const { return Snapshot(ctx).at("ready").as_bool(); }

void RegisterSystemStatusRoutes(http::Group& api, const SystemStatus& status) {
  // The handlers keep this pointer, so the status object must outlive the routes.
  const SystemStatus* s = &status;
  api.Get("/health/live", [](http::Request&, http::ResponseWriter& w) {
    json::object data;
    data["build"] = buildinfo::ToJson(buildinfo::Current());
    data["status"] = "ok";
    Answer(w, 200, 0, std::move(data), "ok");
  });
  api.Get("/health/startup", [s](http::Request& r, http::ResponseWriter& w) {
    json::object snap = s->Snapshot(r.ctx);
    // Looks at started alone: a service that later drains or loses its database still answers 200
    // here.
    if (snap.at("started").as_bool()) return Answer(w, 200, 0, std::move(snap), "ok");
    Answer(w, 503, 503, std::move(snap), "服务仍在启动");
  });
  auto ready = [s](http::Request& r, http::ResponseWriter& w) {
    json::object snap = s->Snapshot(r.ctx);
    if (snap.at("ready").as_bool()) return Answer(w, 200, 0, std::move(snap), "ok");
    Answer(w, 503, 503, std::move(snap), "服务暂未就绪");
  };
  api.Get("/health/ready", ready);
  api.Get("/health", ready);
  api.Get("/system/version", [s](http::Request& r, http::ResponseWriter& w) {
    // Takes the full snapshot, database checks included, but answers 200 whatever they found.
    json::object snap = s->Snapshot(r.ctx);
    json::object data;
    data["build"] = snap.at("build");
    data["schema"] = snap.at("schema");
    Answer(w, 200, 0, std::move(data), "ok");
  });
}

}  // namespace zolvex::bootstrap
