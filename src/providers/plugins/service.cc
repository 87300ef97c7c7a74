/*
 * Puts policy, per-user state and access rules on top of a PluginRuntime and its Store. Changes to
 * plug-ins first pass ForChange, which refuses while the registry is paused or no runtime exists,
 * and then go to the runtime. State queries start from List and combine a plug-in's class, its
 * platform row and the user's own row into one StateView. Methods that write a state row hold the
 * runtime's mutation lock, if there is a runtime, from reading the list to the commit. The rest
 * builds the provider catalogue, looks up workflows, installs packages and renders views as JSON.
 */
#include "providers/plugins/service.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/kernel/app_error.h"
#include "base/kernel/files.h"
#include "base/kernel/json_writer.h"
#include "base/kernel/random.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "providers/plugins/curated.h"
#include "providers/plugins/package_rules.h"
#include "providers/plugins/shipped.h"
#include "providers/protocol/module_provider.h"
#include "providers/protocol/plugin_package.h"
#include "providers/protocol/registry.h"

namespace zolvex::plugins {
namespace {

// Shared by the state views and the refusal in SetUserEnabled, so a user reads the same reason in
// both places.
constexpr std::string_view kPlatformBlocked = "管理员已停用该插件";

// The caller's sentence followed by the cause's text, the cause still found
// along the chain.
Error Because(std::string_view sentence, const Error& cause) {
  return Error::WithIdentity(Error::New(std::string(sentence) + cause.Text()), cause);
}

// A failed result passes through unchanged; only a view that exists gets its management data.
Result<View> WithManagement(Result<View> v) {
  if (v) v->management = ManagementFromView(*v);
  return v;
}

// Points into the given list, so the list must outlive the result. Null means the id is not
// listed, which ClassOf treats as a case of its own.
const View* FindListed(const std::vector<View>& views, std::string_view id) {
  for (const auto& v : views) {
    if (v.manifest.id == id) return &v;
  }
  return nullptr;
}

// `paused`: why the plug-ins of the unreadable registry do not run; an id
// that is not listed may be one of them, and is told so rather than that
// it does not exist.
Result<ManagementView> ClassOf(const View* listed, std::string_view plugin_id,
                               const std::optional<Error>& paused) {
  // A listed plug-in is classed by its view. An unlisted id is still valid if the policy table
  // knows it, and is then classed as bundled; anything else is an error.
  if (listed) return ManagementFromView(*listed);
  if (!InPolicyTable(plugin_id)) return Fail(paused ? *paused : PluginNotFound(plugin_id));
  return Management(plugin_id, "bundled");
}

// A missing user and one whose id is only whitespace are treated alike, as not signed in.
bool UserBlank(const model::User* user) { return !user || TrimSpace(user->id).empty(); }

// Folds one code point at a time for comparisons that ignore case beyond ASCII. Bytes that do not
// decode are copied unchanged, so two different broken strings do not become equal by losing them.
std::string FoldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // DecodeRune sets len to the bytes it consumed, and the loop steps by that amount, so a
  // character of three bytes moves i by 3.
  for (size_t i = 0, len = 0; i < s.size(); i += len) {
    const int32_t rune = DecodeRune(s, i, len);
    if (rune < 0) {
      out.append(s.substr(i, len));
    } else {
      AppendRune(out, u_foldCase(rune, U_FOLD_CASE_DEFAULT));
    }
  }
  return out;
}

// Compares exactly, including case, unlike MatchesProviderIdentifier.
template <class T>
bool Contains(const std::vector<T>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// The workflows of the plug-in attached to the provider, filtered by the
// capability when one is asked for.
std::vector<protocol::ManifestWorkflow> WorkflowsOf(const protocol::ManifestContributions& c,
                                                    const protocol::ManifestProvider& p,
                                                    std::string_view capability) {
  std::vector<protocol::ManifestWorkflow> out;
  for (const auto& w : c.workflows) {
    if (w.provider_id != p.id || w.capability.empty()) continue;
    // A provider that lists no capabilities does not restrict its workflows; one that does hides
    // workflows for anything outside its list.
    if (!p.capabilities.empty() && !Contains(p.capabilities, w.capability)) continue;
    if (!capability.empty() && w.capability != capability) continue;
    out.push_back(w);
  }
  return out;
}

// The contributions of a listed view, decoded from its compact JSON.
std::optional<protocol::ManifestContributions> ContributionsOf(const View& v) {
  // The view holds the contributions as JSON text, so they are wrapped into a minimal manifest to
  // reuse the manifest decoder. Callers skip a plug-in whose text does not decode.
  auto m = protocol::UnmarshalManifest(R"({"contributes":)" + v.manifest.contributes + "}");
  if (!m) return std::nullopt;
  return std::move(m->contributes);
}

// The search goes on behind the inserted text, so a replacement that contains the search text is
// not replaced again. The search text must not be empty, since it would match at every position
// and the loop would not end.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Writes fields only; the caller opens and closes the object. That lets the administrator's view
// add its user count next to the same fields.
void WriteState(JsonWriter& w, const StateView& s) {
  w.Text("pluginId", s.plugin_id)
      .Bool("platformAvailable", s.platform_available)
      .Bool("userEnabled", s.user_enabled)
      .Bool("userConfigured", s.user_configured)
      .Bool("effectiveEnabled", s.effective_enabled)
      .Bool("canToggle", s.can_toggle)
      .Bool("canConfigure", s.can_configure)
      .TextUnlessEmpty("blockedReason", s.blocked_reason);
}

}  // namespace

Error NewAccessError(std::string message) {
  // Copied before the message is moved into the detail, because the error needs the sentence
  // twice: as its text and inside the AccessError.
  std::string text = message;
  return Error::WithDetail(AccessError{std::move(message)}, std::move(text));
}

const AccessError* FindAccessError(const Error& e) { return e.As<AccessError>(); }

// The same number serves as status and as code, so the two cannot drift apart.
Error PackageError(int status, std::string reason, std::string message) {
  AppError e;
  e.status = e.code = status;
  e.reason = std::move(reason);
  e.message = std::move(message);
  return e.ToError();
}

// The message is the readable refusal text, while the parser's error stays attached as the cause.
Error InvalidPackage(const Error& parsed) {
  AppError e;
  e.status = e.code = 400;
  e.reason = "plugin_package_invalid";
  e.message = protocol::PackageRefusalText(parsed);
  e.cause = parsed;
  return e.ToError();
}

// Keeps kErrPluginNotFound as the cause, so code can recognise the case without comparing the
// text, which contains the id.
Error PluginNotFound(std::string_view plugin_id) {
  AppError e;
  e.status = e.code = 404;
  e.reason = "plugin_not_found";
  e.message = fmt::format("插件 {} 不存在", QuoteText(plugin_id));
  e.cause = kErrPluginNotFound;
  return e.ToError();
}

std::string StateViewToJson(const StateView& s) {
  JsonWriter w;
  w.BeginObject();
  WriteState(w, s);
  w.EndObject();
  return w.Done();
}

std::string AdminStateViewToJson(const AdminStateView& s) {
  JsonWriter w;
  w.BeginObject();
  WriteState(w, s.state);
  w.Int("enabledUserCount", s.enabled_user_count);
  w.EndObject();
  return w.Done();
}

// Aliases, presets, workflows, retired and module appear only when they are set, so a reader must
// take a missing key as empty or false. The categories, scopes and enabled keys are written for
// every item.
std::string ProviderCatalogToJson(const std::vector<ProviderCatalogItem>& items) {
  JsonWriter w;
  w.BeginArray();
  for (const auto& it : items) {
    w.BeginObject().Text("id", it.id);
    if (!it.aliases.empty()) w.Texts("aliases", it.aliases);
    if (!it.presets.empty()) {
      w.BeginArray("presets");
      for (const auto& p : it.presets) {
        w.BeginObject()
            .Text("id", p.id)
            .Text("label", p.label)
            .Text("baseUrl", p.base_url)
            .EndObject();
      }
      w.EndArray();
    }
    w.Text("version", it.version)
        .Text("name", it.name)
        .Text("vendor", it.vendor)
        .Texts("categories", it.categories)
        .Texts("scopes", it.scopes)
        .TextUnlessEmpty("create", it.create)
        .TextUnlessEmpty("poll", it.poll)
        .TextUnlessEmpty("contentType", it.content_type)
        .TextUnlessEmpty("baseUrl", it.base_url)
        .TextUnlessEmpty("authType", it.auth_type)
        .Bool("enabled", it.enabled)
        .TextUnlessEmpty("unavailableReason", it.unavailable_reason);
    if (!it.workflows.empty()) {
      w.BeginArray("workflows");
      // Raw, because WriteJson has already produced finished JSON; writing it as text would quote
      // it a second time.
      for (const auto& wf : it.workflows) w.Raw(WriteJson(protocol::ToJson(wf)));
      w.EndArray();
    }
    if (it.retired) w.Bool("retired", true);
    w.TextUnlessEmpty("retiredReason", it.retired_reason);
    if (it.module) w.Bool("module", true);
    w.EndObject();
  }
  w.EndArray();
  return w.Done();
}

// Turns a manifest operation into one display line: method "post" with path
// "/v1/{{model}}/tasks/{{taskId}}" gives "POST /v1/{model}/tasks/{task_id}".
std::string OperationSummary(const protocol::ManifestOperation& op) {
  std::string path = ReplaceAll(op.path, "{{model}}", "{model}");
  path = ReplaceAll(path, "{{taskId}}", "{task_id}");
  return ToUpperAscii(op.method) + " " + path;
}

// Matches the id or any legacy alias, ignoring case. The provider's side is trimmed here but the
// identifier is not, so the caller trims it first, as LookupWorkflow does.
bool MatchesProviderIdentifier(std::string_view identifier,
                               const protocol::ManifestProvider& provider) {
  const std::string want = FoldCase(identifier);
  if (FoldCase(Trim(provider.id)) == want) return true;
  return std::any_of(provider.legacy_aliases.begin(), provider.legacy_aliases.end(),
                     [&](const std::string& a) { return FoldCase(Trim(a)) == want; });
}

// Success means that the registry is readable and runtime_ is not null, so callers use runtime_
// without a further check. The pause is tested first because its reason tells more than a missing
// runtime.
Result<PluginRuntime*> Service::ForChange(std::string_view plugin_id) const {
  if (off_) return Fail(PausedFor(plugin_id));
  if (!runtime_) return Fail(kErrPluginRuntimeMissing);
  return runtime_;
}

// Chooses between two answers while paused. A plug-in that is not running, or no id at all, gets
// the stored reason; one that is listed and runs gets a 503 that says only its change has to wait.
Error Service::PausedFor(std::string_view plugin_id) const {
  if (!off_) return kErrPluginRegistryPaused;
  const bool runs = runtime_ && !plugin_id.empty() && FindListed(List(), plugin_id) != nullptr;
  if (!runs) return *off_;
  // A plug-in the program carries runs on; only its change waits.
  AppError e = WrapAppError(503, kErrPluginRegistryPaused.Text(), *off_);
  e.code = 503;
  e.reason = "plugins_off";
  // The identity lets callers recognise the paused registry even though the error now has its own
  // code, reason and cause.
  return Error::WithIdentity(e.ToError(), kErrPluginRegistryPaused);
}

// The runtime's store comes first so that state rows and registry records go to the same place.
// The result can be null when neither exists, and callers check for that.
Store* Service::StateStore() const {
  if (runtime_) return &runtime_->store();
  return store_.get();
}

// Every call builds a new list with the management data filled in. A method that needs several
// lookups should call it once and pass the list on, or its answers may come from different
// moments.
std::vector<View> Service::List() const {
  if (!runtime_) return {};
  std::vector<View> views = runtime_->List();
  for (auto& v : views) v.management = ManagementFromView(v);
  return views;
}

std::shared_ptr<const protocol::Registry> Service::Registry() const {
  return runtime_ ? runtime_->Registry() : nullptr;
}

Result<View> Service::Install(std::string_view package, std::string_view file_name) {
  // No id is passed, so a paused registry answers with its stored reason; it is not yet known
  // which plug-in the package holds.
  ZX_RETURN_IF_ERROR(ForChange());
  return WithManagement(runtime_->Install(package, file_name));
}

Result<View> Service::SetEnabled(std::string_view plugin_id, bool enabled) {
  ZX_RETURN_IF_ERROR(ForChange(plugin_id));
  return WithManagement(runtime_->SetEnabled(plugin_id, enabled));
}

Result<View> Service::SetLoadError(std::string_view plugin_id, std::string_view message,
                                   std::string_view stage) {
  // An empty revision means the error applies to whatever version is installed.
  return SetLoadErrorAtRevision(plugin_id, message, stage, "");
}

Result<View> Service::SetLoadErrorAtRevision(std::string_view plugin_id, std::string_view message,
                                             std::string_view stage, std::string_view revision) {
  ZX_RETURN_IF_ERROR(ForChange(plugin_id));
  return WithManagement(runtime_->SetLoadErrorAtRevision(plugin_id, message, stage, revision));
}

Status Service::Uninstall(std::string_view plugin_id) {
  ZX_RETURN_IF_ERROR(ForChange(plugin_id));
  return runtime_->Uninstall(plugin_id);
}

Status Service::UninstallUploaded(std::string_view plugin_id) { return Uninstall(plugin_id); }

Result<PluginPackageFile> Service::Package(std::string_view plugin_id) {
  // A download changes nothing, so it does not go through ForChange: while the registry is paused
  // it still works if there is a runtime.
  if (!runtime_) return Fail(off_ ? *off_ : kErrPluginRuntimeMissing);
  return runtime_->Package(plugin_id);
}

// Settles platform availability first, then the user's own switch, and derives the effective state
// from both. The list comes from the caller, so that StatesForUser can answer for every id from a
// single reading.
Result<StateView> Service::StateForUser(const model::User* user, std::string_view plugin_id,
                                        const std::vector<View>& views) const {
  const View* listed = FindListed(views, plugin_id);
  ZX_ASSIGN_OR_RETURN(ManagementView cls, ClassOf(listed, plugin_id, off_));
  Store* store = StateStore();
  StateView s;
  s.plugin_id = std::string(plugin_id);

  // Availability has three sources in order: the stored platform row, then the registry status,
  // then the default for the plug-in's kind.
  std::optional<model::PluginPlatformState> platform;
  if (store) {
    auto row = store->PluginPlatformState(plugin_id);
    if (!row) return Fail(Because("读取插件平台状态：", row.error()));
    platform = std::move(*row);
  }
  if (platform) {
    s.platform_available = platform->available;
  } else if (listed && (cls.activation_scope == "system" || !store)) {
    // No row decides here. For a listed system plug-in, or when there is no store to ask, the
    // registry's own switch is the answer.
    s.platform_available = listed->status == "enabled";
  } else {
    // Without a row or a registry answer, only plug-ins of kind "application" count as available.
    s.platform_available = cls.kind == "application";
  }

  const bool per_user = cls.activation_scope == "user";
  // Without a user the personal switch is left alone, so the result describes the platform's side
  // only.
  if (per_user && user) {
    std::optional<model::UserPluginState> own;
    if (store) {
      auto row = store->UserPluginState(user->id, plugin_id);
      if (!row) return Fail(Because("读取用户插件状态：", row.error()));
      own = std::move(*row);
    }
    if (own) {
      // A stored choice of the user wins, even when it is "off"; user_configured records that
      // there was one.
      s.user_enabled = own->enabled;
      s.user_configured = true;
    } else if (listed && !TrimSpace(listed->package_dir).empty()) {
      // A plug-in installed from a package folder follows its registry status until the user makes
      // a choice.
      s.user_enabled = listed->status == "enabled";
    }
  }

  const bool a = s.platform_available;
  s.can_configure = a && cls.configuration_scope == "user";
  // The platform switch outranks the user's. With the platform on and the user's row off, the
  // plug-in is not effective, can be toggled and has no blocked reason; with the platform off, the
  // user can neither run nor toggle it.
  if (per_user) {
    s.effective_enabled = a && s.user_enabled;
    s.can_toggle = a;
    if (!a) s.blocked_reason = kPlatformBlocked;
  } else {
    s.effective_enabled = a;
    // A system plug-in carries a reason even while it runs, since the text also explains why the
    // user cannot toggle it.
    s.blocked_reason = a ? "系统插件由管理员统一管理" : std::string(kPlatformBlocked);
  }
  return s;
}

// Covers the ids of the policy table as well as the listed ones, so an official plug-in that is
// not in the registry still gets a state. One failing lookup fails the whole map instead of
// leaving an id out.
Result<std::map<std::string, StateView>> Service::StatesForUser(const model::User* user) const {
  const std::vector<View> views = List();
  std::vector<std::string> ids = PolicyTableIDs();
  std::set<std::string> seen(ids.begin(), ids.end());
  for (const auto& v : views) {
    // insert reports true only for an id not seen before, so a plug-in that is both in the table
    // and listed is worked out once.
    if (seen.insert(v.manifest.id).second) ids.push_back(v.manifest.id);
  }
  std::map<std::string, StateView> out;
  for (const auto& id : ids) {
    ZX_ASSIGN_OR_RETURN(StateView s, StateForUser(user, id, views));
    out.emplace(id, std::move(s));
  }
  return out;
}

Result<StateView> Service::SetUserEnabled(const model::User* user, std::string_view plugin_id,
                                          bool enabled) {
  if (UserBlank(user)) return Fail(NewAccessError("请先登录"));
  // Stays empty when there is no runtime. Otherwise it keeps the registry from changing between
  // the checks below and the save.
  std::unique_lock<std::mutex> lock;
  if (runtime_) lock = runtime_->BeginMutation();
  const std::vector<View> views = List();
  ZX_ASSIGN_OR_RETURN(StateView before, StateForUser(user, plugin_id, views));
  ZX_ASSIGN_OR_RETURN(ManagementView cls, ClassOf(FindListed(views, plugin_id), plugin_id, off_));
  // Checked before availability, so that the user of a system plug-in learns it is not theirs to
  // switch, whether it is on or off.
  if (cls.activation_scope != "user") return Fail(NewAccessError("系统插件只能由管理员统一管理"));
  if (!before.platform_available) return Fail(NewAccessError(std::string(kPlatformBlocked)));
  Store* store = StateStore();
  // StateForUser copes with a missing store, but a choice cannot be saved without one.
  if (!store) return Fail(kErrPluginStateStoreMissing);
  model::UserPluginState row;
  row.id = NewID();
  row.user_id = user->id;
  row.plugin_id = std::string(plugin_id);
  row.enabled = enabled;
  row.created_at = row.updated_at = clock_->Now();
  if (auto st = store->SaveUserPluginState(row); !st) {
    return Fail(Because("保存用户插件状态：", st.error()));
  }
  // Read back after the save, still under the lock and with the same list, so the answer contains
  // the row just written.
  return StateForUser(user, plugin_id, views);
}

Result<std::map<std::string, AdminStateView>> Service::AdminStates(const model::User* user) const {
  ZX_ASSIGN_OR_RETURN(auto states, StatesForUser(user));
  Store* store = StateStore();
  if (!store) return Fail(kErrPluginStateStoreMissing);
  auto counts = store->EnabledPluginUserCounts();
  if (!counts) return Fail(Because("统计插件启用用户数：", counts.error()));
  std::map<std::string, AdminStateView> out;
  for (auto& [id, s] : states) {
    auto it = counts->find(id);
    // A plug-in that no user has enabled is absent from the counts and is reported as 0.
    out.emplace(id, AdminStateView{std::move(s), it == counts->end() ? 0 : it->second});
  }
  return out;
}

// The write takes one of three ways: a system plug-in changes its registry record and the row
// together, another plug-in commits the row with unchanged records, and without a usable registry
// only the row is saved.
Result<std::pair<AdminStateView, ManagementView>> Service::SetPlatformAvailability(
    const model::User* user, std::string_view plugin_id, bool available) {
  if (UserBlank(user)) return Fail(NewAccessError("请先登录"));
  Store* store = StateStore();
  if (!store) return Fail(kErrPluginStateStoreMissing);
  {
    // Held until the result has been built, so the returned state belongs to this change. The
    // mutex is not recursive: nothing called below may take the mutation lock again.
    std::unique_lock<std::mutex> lock;
    if (runtime_) lock = runtime_->BeginMutation();
    const std::vector<View> views = List();
    ZX_ASSIGN_OR_RETURN(ManagementView cls, ClassOf(FindListed(views, plugin_id), plugin_id, off_));
    model::PluginPlatformState row;
    row.plugin_id = std::string(plugin_id);
    row.available = available;
    row.updated_by = user->id;
    row.created_at = row.updated_at = clock_->Now();
    if (off_ && cls.activation_scope == "system") {
      // The switch of a plug-in the program carries is its registry record.
      return Fail(PausedFor(plugin_id));
    }
    if (cls.activation_scope == "system" && runtime_) {
      // The registry status and the platform row both express this switch, so they go into one
      // commit. Written separately, a failure between them could leave the two disagreeing.
      ZX_ASSIGN_OR_RETURN(StagedMutation staged,
                          runtime_->StageSetEnabledLocked(plugin_id, available));
      if (auto st = runtime_->CommitAndPublish(&staged, row, ""); !st) {
        // The staged change must be given back when the commit is refused, or its leftovers would
        // remain.
        runtime_->AbortUncommitted(&staged);
        return Fail(Because("保存插件平台状态：", st.error()));
      }
    } else if (runtime_ && !off_) {
      // The records are written back as they are; this plug-in's availability lives in the row
      // alone.
      ZX_ASSIGN_OR_RETURN(auto records, runtime_->CurrentRecords());
      if (auto st = runtime_->PersistRecords(records, row, ""); !st) {
        return Fail(Because("保存插件平台状态：", st.error()));
      }
    } else if (auto st = store->SavePluginPlatformState(row); !st) {
      return Fail(Because("保存插件平台状态：", st.error()));
    }
    ZX_ASSIGN_OR_RETURN(auto states, AdminStates(user));
    AdminStateView view;
    // An id without a state leaves the view at its defaults instead of failing after the write has
    // already been made.
    if (auto it = states.find(std::string(plugin_id)); it != states.end()) view = it->second;
    return std::pair{std::move(view), std::move(cls)};
  }
}

// Only the id of the user is filled in, and StateForUser needs no more. An administrator therefore
// gets no exception here.
Status Service::RequireForUser(std::string_view user_id, std::string_view plugin_id) const {
  model::User user;
  user.id = Trim(user_id);
  ZX_ASSIGN_OR_RETURN(StateView s, StateForUser(&user, plugin_id, List()));
  if (s.effective_enabled) return Ok();
  // A user who switched the plug-in off has no blocked reason, so a general sentence takes its
  // place.
  return Fail(NewAccessError(s.blocked_reason.empty() ? "插件未启用" : s.blocked_reason));
}

// Parses the package before taking the lock, so a broken upload is refused without holding up
// other changes. Staging, commit and clean-up then run under the lock, in that order.
Result<View> Service::InstallUploaded(std::string_view uploader_id, std::string_view package,
                                      std::string_view file_name) {
  ZX_RETURN_IF_ERROR(ForChange());
  // A package that cannot be read or takes an official id is the upload's
  // fault: the administrator is told why, with the parser's own words.
  auto parsed = protocol::ParsePluginPackage(package);
  if (!parsed) return Fail(InvalidPackage(parsed.error()));
  // Ids in the policy table are refused even when no such plug-in is listed; otherwise an upload
  // could take the place of an official one.
  if (InPolicyTable(parsed->manifest.metadata.id)) {
    return Fail(PackageError(
        409, "plugin_id_reserved",
        fmt::format("插件 ID {} 由官方应用保留", QuoteText(parsed->manifest.metadata.id))));
  }
  auto lock = runtime_->BeginMutation();
  ZX_ASSIGN_OR_RETURN(StagedMutation staged, runtime_->StageInstallLocked(package, file_name));
  model::PluginPlatformState row;
  row.plugin_id = staged.view.manifest.id;
  // The row follows the staged status. A new version of a switched-off plug-in comes in disabled,
  // and the platform row then says unavailable too.
  row.available = staged.view.status == "enabled";
  row.updated_by = std::string(uploader_id);
  row.created_at = row.updated_at = clock_->Now();
  if (auto st = runtime_->CommitAndPublish(&staged, row, ""); !st) {
    runtime_->AbortUncommitted(&staged);
    return Fail(Because("保存插件平台状态：", st.error()));
  }
  // Runs only after the commit, because until then the stored record still points to the old blob.
  // For an identical upload both names are equal and the file must stay.
  if (!staged.replaced_blob.empty() && staged.replaced_blob != staged.new_blob) {
    runtime_->DiscardBlobIfUnreferenced(staged.replaced_blob);
  }
  View v = staged.view;
  v.management = ManagementFromView(v);
  return v;
}

// Goes through every provider of every listed plug-in, takes its description from the manifest and
// lets the registered adapter, if there is one, overwrite the parts it knows better.
std::vector<ProviderCatalogItem> Service::ProviderCatalog(std::string_view scope_in,
                                                          std::string_view capability_in,
                                                          bool include_all) const {
  const std::string scope = Trim(scope_in);
  const std::string capability = Trim(capability_in);
  std::shared_ptr<const protocol::Registry> registry = Registry();
  std::vector<ProviderCatalogItem> out;
  for (const auto& v : List()) {
    auto contributes = ContributionsOf(v);
    if (!contributes) continue;
    for (const auto& p : contributes->providers) {
      // A blank scope is not a wildcard, whereas a blank capability below leaves that filter out.
      if (!Contains(p.scopes, scope)) continue;
      if (!capability.empty() && !Contains(p.capabilities, capability)) continue;
      ProviderCatalogItem item;
      item.id = p.id;
      item.aliases = p.legacy_aliases;
      item.presets = p.presets;
      item.version = v.manifest.version;
      item.name = p.label;
      item.vendor = v.manifest.author;
      item.categories = p.capabilities;
      item.scopes = p.scopes;
      // Provisional: if the provider resolves in the registry, the adapter's own summary replaces
      // it further down.
      item.create = OperationSummary(p.create);
      if (p.poll) item.poll = OperationSummary(*p.poll);
      item.content_type = p.create.content_type;
      item.base_url = p.base_url;
      item.auth_type = p.auth.type;
      item.enabled = v.status == "enabled";
      item.unavailable_reason = v.error;
      item.workflows = WorkflowsOf(*contributes, p, capability);
      if (v.retention) {
        item.retired = v.retention->retired;
        item.retired_reason = Join(v.retention->reasons, "；");
      }
      if (registry) {
        // The adapter describes what is really registered under this id. Without it the manifest's
        // values stand and the item is not marked as a module.
        if (auto adapter = registry->Resolve(p.id)) {
          const protocol::Metadata meta = adapter->Metadata();
          item.create = meta.create;
          item.poll = meta.poll;
          item.content_type = meta.content_type;
          item.module = adapter->Capabilities().module != nullptr;
        }
      }
      // Disabled items are built in full with their reason and dropped only here, when the caller
      // did not ask for all.
      if (include_all || item.enabled) out.push_back(std::move(item));
    }
  }
  return out;
}

// Searches enabled plug-ins only and returns the first match in list order. The provider is
// matched by id or alias regardless of case, while capability and workflow id must match exactly.
std::optional<protocol::ManifestWorkflow> Service::LookupWorkflow(
    std::string_view provider_id_in, std::string_view capability,
    std::string_view workflow_id_in) const {
  const std::string provider_id = Trim(provider_id_in);
  std::string workflow_id = Trim(workflow_id_in);
  // A qualified id is reduced to the part behind the last separator: "a::b::c" looks for "c".
  // Nothing behind it, as in "a::", leaves an empty id and therefore no result.
  if (auto pos = workflow_id.rfind("::"); pos != std::string::npos) {
    workflow_id = Trim(std::string_view(workflow_id).substr(pos + 2));
  }
  if (provider_id.empty() || capability.empty() || workflow_id.empty()) return std::nullopt;
  for (const auto& v : List()) {
    if (v.status != "enabled") continue;
    auto contributes = ContributionsOf(v);
    if (!contributes) continue;
    for (const auto& p : contributes->providers) {
      if (!MatchesProviderIdentifier(provider_id, p) || !Contains(p.capabilities, capability)) {
        continue;
      }
      for (auto& w : WorkflowsOf(*contributes, p, capability)) {
        if (w.id == workflow_id) return std::move(w);
      }
    }
  }
  return std::nullopt;
}

// Administrators and callers asking for everything get the full list. Others see plug-ins they can
// switch themselves and those that came from a package; system plug-ins from elsewhere are left
// out.
std::vector<View> Service::ForUser(const model::User* user, bool include_all) const {
  std::vector<View> views = List();
  if ((user && user->role == "admin") || include_all) return views;
  std::vector<View> out;
  for (auto& v : views) {
    if (v.management.activation_scope == "user" || v.source == "package" ||
        !v.package_dir.empty()) {
      out.push_back(std::move(v));
    }
  }
  return out;
}

std::vector<EnabledPackageView> Service::EnabledPackages() const {
  return runtime_ ? runtime_->EnabledPackages() : std::vector<EnabledPackageView>{};
}

void Service::SetSkillSyncHook(SkillSyncHook hook) {
  // Without a runtime the hook is dropped, as there is nothing that could call it.
  if (runtime_) runtime_->SetSkillSyncHook(std::move(hook));
}

}  // namespace zolvex::plugins

namespace zolvex::plugins {

Result<View> Service::InstallPackageContext(const Context& ctx, std::string_view source,
                                            std::string_view registry, bool allow_local) {
  ZX_RETURN_IF_ERROR(ForChange());
  ZX_ASSIGN_OR_RETURN(View view,
                      runtime_->InstallPackageContext(ctx, source, registry, allow_local));
  view.management = ManagementFromView(view);
  return view;
}

// Writes the bytes to a private temporary file and installs that by path, so an archive takes the
// same way as any other package source.
Result<View> Service::InstallPackageArchive(std::string_view archive, std::string_view registry) {
  ZX_RETURN_IF_ERROR(ForChange());
  // The data folder's private temporary folder, not the shared one.
  const std::filesystem::path tmp = runtime_->data_dir() / "cache" / "tmp";
  // Made one after the other, so the parent exists before the inner folder and both are private.
  ZX_RETURN_IF_ERROR(MakePrivateDir(runtime_->data_dir() / "cache"));
  ZX_RETURN_IF_ERROR(MakePrivateDir(tmp));
  ZX_ASSIGN_OR_RETURN(CreatedTempFile file, CreateTempFile(tmp, "zolvex-plugin-*.tgz", 0600));
  // Removes the file on every way out from here, including failed writes. On success it runs after
  // the install call has returned, so the file exists for as long as it is read.
  struct Remove {
    std::filesystem::path p;
    ~Remove() { ::unlink(p.c_str()); }
  } remove{file.path};
  std::string_view rest = archive;
  // write may take only part of the data: if 4 of 10 bytes are written, the next round continues
  // with the remaining 6. An interrupted call is simply repeated.
  while (!rest.empty()) {
    const ssize_t n = ::write(file.fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Captured before the close, which could overwrite errno.
      Error e = Error::Errno("write " + file.path.string());
      ::close(file.fd);
      return Fail(e);
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Some write errors are reported only on closing, and an incomplete archive must not be
  // installed.
  if (::close(file.fd) != 0) return Fail(Error::Errno("close " + file.path.string()));
  // Local sources are allowed here because the path is the one just created above, not one given
  // by the caller.
  return InstallPackageContext(Context::Background(), file.path.string(), registry, true);
}

// Installs the plug-in again from wherever it came: a shipped one by its id, a package one by its
// npm name or its stored spec. An upload has no source to ask and is refused with 409.
Result<View> Service::UpdatePackage(std::string_view plugin_id, std::string_view registry) {
  ZX_RETURN_IF_ERROR(ForChange(plugin_id));
  const std::string id = Trim(plugin_id);
  std::optional<View> live;
  // The view is moved out of a temporary list, so it stays valid after the loop.
  for (View& v : runtime_->List()) {
    if (v.manifest.id == id) live = std::move(v);
  }
  if (!live) {
    return Fail(PluginNotFound(plugin_id));
  }
  if (IsShippedSource(live->source) && (IsBundledPluginID(id) || ValidCuratedBuiltinID(id))) {
    return InstallPackageContext(Context::Background(), id, registry);
  }
  const std::string spec = Trim(live->package_spec);
  if (live->source == "package" && !spec.empty()) {
    // If the spec yields an npm package name, that name is requested instead of the spec as
    // stored.
    if (auto name = NpmPackageName(spec, runtime_->shipped_places())) {
      return InstallPackageContext(Context::Background(), *name, registry);
    }
    // An address, a GitHub spec or a local folder the plug-in came from.
    return InstallPackageContext(Context::Background(), spec, registry, spec.starts_with("/"));
  }
  return Fail(PackageError(409, "plugin_update_unsupported",
                           "插件 " + QuoteText(plugin_id) + " 不能在线更新"));
}

Result<std::pair<std::string, std::string>> Service::ResolvePackageFile(std::string_view plugin_id,
                                                                        std::string_view path) {
  if (!runtime_) return Fail(off_ ? *off_ : kErrPluginRuntimeMissing);
  return runtime_->ResolvePackageFile(plugin_id, path);
}

Result<OpenedPackageFile> Service::OpenPackageFile(std::string_view plugin_id,
                                                   std::string_view path) {
  if (!runtime_) return Fail(off_ ? *off_ : kErrPluginRuntimeMissing);
  return runtime_->OpenPackageFile(plugin_id, path);
}

std::vector<MarketPluginItem> Service::CuratedMarket(const Context& ctx, std::string_view registry,
                                                     bool cached) const {
  if (!runtime_) return {};
  InstalledPlugins installed;
  // Keeps installed but disabled plug-ins in the map as false, so they differ from those that are
  // not installed, which are absent.
  for (const View& v : List()) installed[v.manifest.id] = v.status == "enabled";
  CuratedSources sources;
  sources.market = *runtime_->market_network();
  sources.places = runtime_->shipped_places();
  // A borrowed pointer to the runtime's clock, so these sources must not outlive the runtime.
  sources.clock = &runtime_->clock();
  return CuratedMarketItems(ctx, registry, cached, MarketCachePath(runtime_->data_dir()), installed,
                            sources);
}

}  // namespace zolvex::plugins
