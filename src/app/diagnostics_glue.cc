/*
 * Connects the workspace to the diagnostic bundle service and supplies the helpers that describe a
 * task in a support trace. BuildDiagnostics opens the trace recorder, fills one DiagnosticsParts
 * with the store, the adapters and the brand, and builds the bundle service last, on pointers into
 * that block. When the service wants traces, configuration or secret values, the adapters call
 * back into Service, which reads the recorder, the provider configuration or the sealed channel
 * fields. DiagnosticsDomain dereferences what BuildDiagnostics stored, so the build has to run
 * first.
 */
#include "app/diagnostics_glue.h"

#include <boost/json.hpp>

#include "app/service.h"
#include "appearance/service.h"
#include "assistantdiagnostics/reader.h"
#include "diagnostics/repository_store.h"
#include "kernel/app_error.h"
#include "kernel/context.h"
#include "kernel/json.h"
#include "kernel/text.h"
#include "localcrypto/local_crypto.h"
#include "repository/catalogue/settings_store.h"
#include "task/output_placement.h"
#include "workspace/provider_config.h"
#include "workspace/secrets.h"

namespace zolvex::app {
namespace {

class AppTraceSource final : public supporttrace::Source {
 public:
  explicit AppTraceSource(Service* s) : s_(s) {}
  supporttrace::SnapshotResult Snapshot(const std::string& owner, TimePoint from,
                                        TimePoint to) override {
    return s_->TraceSnapshot(owner, from, to);
  }

 private:
  Service* s_;
};

class AppModelConfig final : public diagnostics::ModelConfigProvider {
 public:
  explicit AppModelConfig(const Service* s) : s_(s) {}
  zolvex::Result<std::string> ReadLocalModelConfig() override { return s_->ReadLocalModelConfig(); }

 private:
  const Service* s_;
};

class AppSecrets final : public diagnostics::SecretSource {
 public:
  explicit AppSecrets(Service* s) : s_(s) {}
  zolvex::Result<std::vector<std::string>> SecretValues() override {
    return s_->WorkspaceSecretValues();
  }

 private:
  Service* s_;
};

// Every credential value of a configuration document: members that name a
// secret and the values of header lists, at any depth.
void CollectSecretValues(const json::value& v, std::vector<std::string>& out) {
  // An explicit stack replaces recursion, so a deeply nested document does not deepen the call
  // stack. The pointers refer into v, which must stay unchanged during the walk; out receives
  // copies.
  std::vector<const json::value*> stack = {&v};
  while (!stack.empty()) {
    const json::value* cur = stack.back();
    stack.pop_back();
    if (cur->is_array()) {
      for (const json::value& e : cur->as_array()) stack.push_back(&e);
      continue;
    }
    if (!cur->is_object()) continue;
    for (const auto& [key, member] : cur->as_object()) {
      // Only a string is taken by its key. An object or array under a secret name falls to the
      // last branch and is searched member by member.
      if (member.is_string() && workspace::IsSecretKey(key)) {
        out.emplace_back(member.as_string());
      } else if (key == "headers" && member.is_array()) {
        // Header entries carry the credential in "value" whatever the header is called, so the key
        // test cannot find it: {"headers":[{"name":"X-Team","value":"abc"}]} yields "abc". The
        // header name is not collected.
        for (const json::value& h : member.as_array()) {
          const json::value* value = h.is_object() ? h.as_object().if_contains("value") : nullptr;
          if (value != nullptr && value->is_string()) out.emplace_back(value->as_string());
        }
      } else {
        stack.push_back(&member);
      }
    }
  }
}

}  // namespace

// The bundle service's options keep raw pointers to these members, so they share one heap block
// whose address does not change after the service is built.
struct Service::DiagnosticsParts {
  std::unique_ptr<diagnostics::Store> store;
  AppTraceSource trace;
  AppModelConfig config;
  AppSecrets secrets;
  std::unique_ptr<diagnostics::Service> service;
  diagnostics::Brand brand;
  std::unique_ptr<assistantdiagnostics::Reader> assistant_evidence;
};

supporttrace::Fields TaskSupportFields(const model::Task& task) {
  supporttrace::Fields f;
  f.user_id = task.user_id;
  f.request_id = task.request_id;
  f.task_id = task.id;
  f.zadavu_id = task.project_id;
  f.node_id = TaskTargetNodeID(task.input_json);
  // A task without a client operation leaves operation_id at its default.
  if (task.client_operation_id) f.operation_id = *task.client_operation_id;
  return f;
}

supporttrace::Started StartTaskSpan(Service& s, const Context& ctx, std::string_view name,
                                    const model::Task& task) {
  return supporttrace::StartSpan(s.SupportTrace(), supporttrace::WithTraceID(ctx, task.trace_id),
                                 name, TaskSupportFields(task));
}

std::string TaskTargetNodeID(std::string_view input_json) {
  return task::TargetBindingFromInput(input_json).node_id;
}

std::string SupportFailureReason(const Error* error) {
  if (error == nullptr) return "";
  // Deadline and cancellation are tested before the chain is walked, so a timeout wrapped in an
  // AppError with its own reason still reads "deadline_exceeded".
  if (error->Is(kErrDeadlineExceeded)) return "deadline_exceeded";
  if (error->Is(kErrCanceled)) return "context_cancelled";
  std::string reason;
  error->Walk([&](const Error& link) {
    const AppError* app = link.OwnDetail<AppError>();
    // An AppError with an empty reason is passed over, so another link can still supply the word.
    if (app != nullptr && !app->reason.empty()) {
      reason = app->reason;
      return true;
    }
    return false;
  });
  return reason.empty() ? "operation_failed" : reason;
}

zolvex::Result<std::string> Service::ReadLocalModelConfig() const {
  // The store is opened again for each call, here and in the save below, so no configuration is
  // held in memory between them.
  auto store = workspace::ProviderConfig::New(options_.data_dir.string());
  if (!store) return Fail(store.error());
  return store->ReadLocalModelConfig();
}

Status Service::SaveLocalModelConfig(std::string_view config) const {
  auto store = workspace::ProviderConfig::New(options_.data_dir.string());
  if (!store) return Fail(store.error());
  return store->SaveLocalModelConfig(config);
}

supporttrace::SnapshotResult Service::TraceSnapshot(const std::string& owner, TimePoint from,
                                                    TimePoint to) {
  supporttrace::Recorder* r = SupportTrace();
  // A null recorder has two meanings. If opening it failed, the snapshot says "failed" with one
  // write error; if none was set up, the null goes on to supporttrace::TraceSnapshot and is not
  // reported as a failure here.
  if (r == nullptr && support_trace_err_) {
    supporttrace::SnapshotResult failed;
    failed.error = Error::New("diagnostic_store_unavailable");
    failed.snapshot.coverage.status = "failed";
    failed.snapshot.coverage.write_errors = 1;
    return failed;
  }
  return supporttrace::TraceSnapshot(r, owner, from, to);
}

// Gathers the plain values from the channels first and the local model configuration second.
// Failing to list the channels fails the whole call, while a single value that does not decrypt,
// or a configuration that cannot be read, is skipped.
zolvex::Result<std::vector<std::string>> Service::WorkspaceSecretValues() {
  std::vector<std::string> out;
  if (options_.repo) {
    auto channels = repository::SystemChannels(Repo(), true);
    if (!channels) return Fail(channels.error());
    for (const model::ModelChannel& ch : *channels) {
      for (const std::string* sealed : {&ch.api_key, &ch.secret_key, &ch.headers_json}) {
        if (sealed->empty()) continue;
        auto plain = localcrypto::Decrypt(DataDir(), *sealed);
        if (!plain) continue;  // an unreadable key cannot leak either
        // The stored headers are the bare content of a "headers" member, so they are wrapped under
        // that key before the collector sees them. Without the wrapper,
        // [{"name":"X-Team","value":"abc"}] would be searched as a plain array and "abc" missed.
        if (sealed == &ch.headers_json) {
          if (auto headers = ParseJson(*plain)) {
            json::object wrap;
            wrap["headers"] = std::move(*headers);
            CollectSecretValues(wrap, out);
            continue;
          }
        }
        // API and secret keys arrive here whole, and so does a headers text that does not parse as
        // JSON.
        out.push_back(std::move(*plain));
      }
    }
  }
  if (auto doc = ReadLocalModelConfig()) {
    if (auto parsed = ParseJson(*doc)) CollectSecretValues(*parsed, out);
  }
  return out;
}

void Service::BuildDiagnostics() {
  // The support trace first: the bundles read it.
  if (IsLocalMode() && !options_.data_dir.empty()) {
    auto made = supporttrace::Recorder::New((options_.data_dir / "diagnostics").string(), *clock_);
    if (made) {
      support_trace_ = std::move(*made);
    } else {
      // A recorder that cannot be opened does not stop the build. The error is kept so that
      // TraceSnapshot can tell this case from a workspace without a trace.
      support_trace_err_ = made.error();
      WriteLog("support trace unavailable: " + made.error().Text());
    }
  }
  auto parts = std::make_shared<DiagnosticsParts>(DiagnosticsParts{
      nullptr, AppTraceSource(this), AppModelConfig(this), AppSecrets(this), nullptr, {}, nullptr});
  diagnostics::ServiceOptions o;
  // Without a repository the store stays empty and the service receives a null pointer for it, as
  // it does for the assistant reader outside local mode.
  if (options_.repo) parts->store = diagnostics::NewRepositoryStore(Repo());
  o.store = parts->store.get();
  o.trace_source = &parts->trace;
  // The agent host's own files are read only beside a local data folder.
  if (IsLocalMode() && !options_.data_dir.empty()) {
    parts->assistant_evidence = std::make_unique<assistantdiagnostics::Reader>(
        assistantdiagnostics::Reader::New(options_.data_dir.string(), clock_));
  }
  o.assistant_evidence = parts->assistant_evidence.get();
  o.data_dir = options_.data_dir.string();
  o.update_log_dir = o.data_dir;
  o.profile_dir = options_.webview_profile_dir;
  // The identity is read once, at build time, into the block; the options point at that copy.
  std::tie(parts->brand.name, parts->brand.slug) = AppearanceIdentity();
  o.brand = &parts->brand;
  o.config = &parts->config;
  o.secrets = &parts->secrets;
  o.clock = clock_;
  parts->service = std::make_unique<diagnostics::Service>(std::move(o));
  // Moving the shared pointer hands over ownership without moving the block, so the addresses
  // given to the service stay valid.
  diagnostics_ = std::move(parts);
}

diagnostics::Service& Service::DiagnosticsDomain() { return *diagnostics_->service; }

// ---- Appearance

std::pair<std::string, std::string> Service::AppearanceIdentity() {
  // Without an appearance service the built-in name and slug stand in, so the brand is filled
  // either way.
  if (!options_.appearance) {
    return {std::string(kDefaultBrandName), std::string(kDefaultBrandSlug)};
  }
  return options_.appearance->Identity();
}

}  // namespace zolvex::app
