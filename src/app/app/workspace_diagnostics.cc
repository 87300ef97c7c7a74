/*
 * Builds a workspace's support trace and the bundle service that reads it, and gathers the secret
 * values that service is given. The constructor opens the recorder, wraps the trace, configuration
 * and secrets in small adapters, and passes their addresses to the service. Span starts and
 * snapshots both reach the recorder through SupportTrace, which answers null once Close has run.
 * The free functions turn a task or an error into the fields and reason words a span records.
 */
#include "app/app/workspace_diagnostics.h"

#include <boost/json.hpp>

#include "agents/assistantdiagnostics/reader.h"
#include "app/app/application.h"
#include "base/kernel/app_error.h"
#include "base/kernel/context.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/localcrypto/local_crypto.h"
#include "diagnostics/diagnostics/repository_store.h"
#include "library/appearance/service.h"
#include "providers/workspace/secrets.h"
#include "store/repository/catalogue/settings_store.h"
#include "tasks/task/output_placement.h"

namespace zolvex::app {
namespace {

// The product's own brand, named where no appearance settings give one.
constexpr std::string_view kDefaultBrandName = "Zolvex";
constexpr std::string_view kDefaultBrandSlug = "zolvex";

// Every credential value of a configuration document: members that name a
// secret and the values of header lists, at any depth.
void CollectSecretValues(const json::value& v, std::vector<std::string>& out) {
  // An explicit stack instead of recursion, so deep nesting does not use up the call stack. It
  // holds pointers into v, which must not change during the walk; values come out in stack order,
  // not document order.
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
      // For {"apiKey":"k1","headers":[{"name":"X","value":"v1"}]} this branch takes k1 and the
      // next one v1; the header's name is not collected.
      if (member.is_string() && workspace::IsSecretKey(key)) {
        out.emplace_back(member.as_string());
      } else if (key == "headers" && member.is_array()) {
        for (const json::value& h : member.as_array()) {
          const json::value* value = h.is_object() ? h.as_object().if_contains("value") : nullptr;
          if (value != nullptr && value->is_string()) out.emplace_back(value->as_string());
        }
      } else {
        // Nested objects and arrays wait here for their own turn, even under a secret name when
        // they are not strings; plain values land here too and are dropped by the object test
        // above.
        stack.push_back(&member);
      }
    }
  }
}

}  // namespace

supporttrace::Fields TaskSupportFields(const model::Task& task) {
  supporttrace::Fields f;
  f.user_id = task.user_id;
  f.request_id = task.request_id;
  f.task_id = task.id;
  f.zadavu_id = task.project_id;
  f.node_id = TaskTargetNodeID(task.input_json);
  if (task.client_operation_id) f.operation_id = *task.client_operation_id;
  return f;
}

supporttrace::Started StartTaskSpan(WorkspaceDiagnostics& diagnostics, const Context& ctx,
                                    std::string_view name, const model::Task& task) {
  // The task's stored trace id replaces the context's own, so work that runs later still joins the
  // request's trace. The recorder may be null here, when the workspace keeps no trace or has
  // closed it.
  return supporttrace::StartSpan(diagnostics.SupportTrace(),
                                 supporttrace::WithTraceID(ctx, task.trace_id), name,
                                 TaskSupportFields(task));
}

std::string TaskTargetNodeID(std::string_view input_json) {
  return task::TargetBindingFromInput(input_json).node_id;
}

std::string SupportFailureReason(const Error* error) {
  if (error == nullptr) return "";
  // Deadline and cancellation are tested before any AppError, so an error that carries both a
  // deadline and a reason of its own is recorded as "deadline_exceeded".
  if (error->Is(kErrDeadlineExceeded)) return "deadline_exceeded";
  if (error->Is(kErrCanceled)) return "context_cancelled";
  std::string reason;
  error->Walk([&](const Error& link) {
    const AppError* app = link.OwnDetail<AppError>();
    // An AppError with an empty reason is passed over, so a later link can still supply one; if
    // none does, the answer is "operation_failed".
    if (app != nullptr && !app->reason.empty()) {
      reason = app->reason;
      return true;
    }
    return false;
  });
  return reason.empty() ? "operation_failed" : reason;
}

// The bundle service's views of the workspace.
struct WorkspaceDiagnostics::Adapters {
  // Goes through the owner's TraceSnapshot rather than to the recorder, so a recorder that failed
  // to open or is already closed is handled there. The owner holds this adapter, so the raw
  // pointer stays valid.
  class Trace final : public supporttrace::Source {
   public:
    explicit Trace(WorkspaceDiagnostics* d) : d_(d) {}
    supporttrace::SnapshotResult Snapshot(const std::string& owner, TimePoint from,
                                          TimePoint to) override {
      return d_->TraceSnapshot(owner, from, to);
    }

   private:
    WorkspaceDiagnostics* d_;
  };
  // Reads the configuration anew on each call, so a bundle sees what is saved at that moment and
  // not at construction.
  class ModelConfig final : public diagnostics::ModelConfigProvider {
   public:
    explicit ModelConfig(std::filesystem::path dir) : dir_(std::move(dir)) {}
    zolvex::Result<std::string> ReadLocalModelConfig() override {
      return ReadLocalModelConfigOf(dir_);
    }

   private:
    std::filesystem::path dir_;
  };
  class Secrets final : public diagnostics::SecretSource {
   public:
    Secrets(std::optional<repository::Repository> repo, std::filesystem::path dir)
        : repo_(std::move(repo)), dir_(std::move(dir)) {}
    zolvex::Result<std::vector<std::string>> SecretValues() override {
      return WorkspaceSecretValues(repo_, dir_);
    }

   private:
    std::optional<repository::Repository> repo_;
    std::filesystem::path dir_;
  };

  // Stays null without a repository; the service then gets a null store.
  std::unique_ptr<diagnostics::Store> store;
  Trace trace;
  ModelConfig config;
  Secrets secrets;
  diagnostics::Brand brand;
  std::unique_ptr<assistantdiagnostics::Reader> assistant_evidence;
};

WorkspaceDiagnostics::WorkspaceDiagnostics(Deps deps) : deps_(std::move(deps)) {
  if (deps_.clock == nullptr) deps_.clock = &RealClock();
  // The support trace first: the bundles read it.
  if (deps_.local_mode && !deps_.data_dir.empty()) {
    auto made =
        supporttrace::Recorder::New((deps_.data_dir / "diagnostics").string(), *deps_.clock);
    if (made) {
      support_trace_ = std::move(*made);
    } else {
      // A recorder that cannot open does not stop the workspace: the error is kept, and
      // TraceSnapshot uses it to tell this case from a workspace that keeps no trace.
      support_trace_err_ = made.error();
      deps_.log.WithComponent("app").Warn("support trace unavailable: " + made.error().Text());
    }
  }
  // The initialisers follow the member order of Adapters: store, trace, config, secrets, brand,
  // assistant evidence. The store, brand and evidence start empty and are filled below.
  adapters_ = std::unique_ptr<Adapters>(new Adapters{nullptr,
                                                     Adapters::Trace(this),
                                                     Adapters::ModelConfig(deps_.data_dir),
                                                     Adapters::Secrets(deps_.repo, deps_.data_dir),
                                                     {},
                                                     nullptr});
  diagnostics::ServiceOptions o;
  if (deps_.repo) adapters_->store = diagnostics::NewRepositoryStore(*deps_.repo);
  o.store = adapters_->store.get();
  o.trace_source = &adapters_->trace;
  // The agent host's own files are read only beside a local data folder.
  if (deps_.local_mode && !deps_.data_dir.empty()) {
    adapters_->assistant_evidence = std::make_unique<assistantdiagnostics::Reader>(
        assistantdiagnostics::Reader::New(deps_.data_dir.string(), deps_.clock));
  }
  o.assistant_evidence = adapters_->assistant_evidence.get();
  o.data_dir = deps_.data_dir.string();
  o.update_log_dir = o.data_dir;
  o.profile_dir = deps_.webview_profile_dir;
  std::tie(adapters_->brand.name, adapters_->brand.slug) = AppearanceIdentity(deps_.appearance);
  o.brand = &adapters_->brand;
  o.config = &adapters_->config;
  o.secrets = &adapters_->secrets;
  o.clock = deps_.clock;
  // The service holds raw pointers into adapters_. bundles_ is declared after adapters_ and so is
  // destroyed before it; swapping the two members would leave those pointers dangling during
  // destruction.
  bundles_ = std::make_unique<diagnostics::Service>(std::move(o));
}

WorkspaceDiagnostics::~WorkspaceDiagnostics() { Close(); }

supporttrace::Recorder* WorkspaceDiagnostics::SupportTrace() {
  std::lock_guard lock(support_trace_mu_);
  // Close does not free the recorder, so a pointer handed out before it stays valid until this
  // object is destroyed.
  return support_trace_closed_ ? nullptr : support_trace_.get();
}

void WorkspaceDiagnostics::Close() {
  {
    std::lock_guard lock(support_trace_mu_);
    if (support_trace_closed_) return;
    // Set under the lock before the wait below, which runs without it: SupportTrace callers get
    // null at once instead of blocking for up to a second. A second Close returns here early,
    // perhaps while the first still waits.
    support_trace_closed_ = true;
  }
  if (support_trace_) {
    (void)support_trace_->Close(Context::Background().WithTimeout(std::chrono::seconds(1)));
  }
}

supporttrace::SnapshotResult WorkspaceDiagnostics::TraceSnapshot(const std::string& owner,
                                                                 TimePoint from, TimePoint to) {
  supporttrace::Recorder* r = SupportTrace();
  // A null recorder alone is not a failure, since a shared or closed workspace has none too; only
  // a kept opening error gives the failed answer.
  if (r == nullptr && support_trace_err_) {
    supporttrace::SnapshotResult failed;
    failed.error = Error::New("diagnostic_store_unavailable");
    failed.snapshot.coverage.status = "failed";
    failed.snapshot.coverage.write_errors = 1;
    return failed;
  }
  return supporttrace::TraceSnapshot(r, owner, from, to);
}

Result<std::vector<std::string>> WorkspaceSecretValues(
    const std::optional<repository::Repository>& repo, const std::filesystem::path& data_dir) {
  std::vector<std::string> out;
  if (repo) {
    auto channels = repository::SystemChannels(*repo, true);
    // A failed channel read fails the whole call, so the caller does not take a partial list for
    // the full one.
    if (!channels) return Fail(channels.error());
    for (const model::ModelChannel& ch : *channels) {
      // Iterates over the addresses of the fields, which lets the test below recognise the headers
      // document by identity.
      for (const std::string* sealed : {&ch.api_key, &ch.secret_key, &ch.headers_json}) {
        if (sealed->empty()) continue;
        auto plain = localcrypto::Decrypt(data_dir, *sealed);
        if (!plain) continue;  // an unreadable key cannot leak either
        if (sealed == &ch.headers_json) {
          if (auto headers = ParseJson(*plain)) {
            json::object wrap;
            // Wrapped under "headers" so that the collector applies its header rule:
            // [{"name":"X","value":"v"}] yields v. As a bare array, "value" would count only if it
            // were itself a secret key. Text that is not JSON falls through and is kept whole as
            // one secret.
            wrap["headers"] = std::move(*headers);
            CollectSecretValues(wrap, out);
            continue;
          }
        }
        out.push_back(std::move(*plain));
      }
    }
  }
  if (auto doc = ReadLocalModelConfigOf(data_dir)) {
    if (auto parsed = ParseJson(*doc)) CollectSecretValues(*parsed, out);
  }
  return out;
}

std::pair<std::string, std::string> AppearanceIdentity(appearance::Service* appearance) {
  if (appearance == nullptr) {
    return {std::string(kDefaultBrandName), std::string(kDefaultBrandSlug)};
  }
  return appearance->Identity();
}

}  // namespace zolvex::app
