/*
 * Answers the "/workspace" routes: the bootstrap document, the model configuration's read and
 * save, the completion of a capability draft, and the model routes with their health. Reads mask
 * the provider keys before answering. A save runs the other way: it checks the incoming document,
 * puts back values the caller was not shown, and only then serialises and stores it. Errors of the
 * configuration store pass through one mapping, FailModelConfig, which WriteModelConfigFailure
 * opens to other handlers. The configuration handlers find their services through the request,
 * while bootstrap uses the pointer given at registration.
 */
#include "app/handler/workspace_routes.h"

#include <boost/json.hpp>

#include "app/handler/business_gateway.h"
#include "app/handler/managed_channel.h"
#include "app/handler/request_context.h"
#include "app/handler/root.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/platform/service.h"
#include "providers/modelcatalog/capability_config.h"
#include "providers/modelcatalog/catalogues/configured_capabilities.h"
#include "providers/workspace/secrets.h"
#include "system/http/envelope.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;

// The application service of this program always runs in local mode.
constexpr bool kLocalMode = true;

// Configuration documents nest a few levels; a deeper one is not a
// configuration, and the masking walks it recursively.
constexpr size_t kConfigMaxDepth = 256;

// The provider configuration of the request's dependencies; nullptr
// without one.
ProviderConfig* RequestProviderConfig(const http::Request& r) {
  // The pointer is borrowed from the request's services, which keep ownership. Callers answer
  // Unavailable on nullptr.
  const Services* deps = ServicesOf(r);
  return deps != nullptr ? deps->provider_config.get() : nullptr;
}

// The HTTP status doubles as the envelope's code, and the cause keeps the whole error chain beside
// the text meant for the user.
AppError ConfigAppError(int status, std::string reason, std::string message, const Error& cause) {
  AppError e;
  e.status = status;
  e.code = status;
  e.reason = std::move(reason);
  e.message = std::move(message);
  e.cause = cause;
  return e;
}

// The state the store read the file in ("本地模型配置损坏且无可用备份", "本地模型配置及备份均损坏",
// "模型配置缺失且备份损坏": the outermost own text of the chain), then what
// the user can do.
std::string ModelConfigDamagedText(const Error& err) {
  std::string state;
  // Looks at each link's own message, so a wrapper such as "read" matches neither prefix and the
  // walk goes on to the link beneath it.
  err.Walk([&](const Error& link) {
    if (link.Message().starts_with("本地模型配置") || link.Message().starts_with("模型配置")) {
      state = link.Message();
      return true;
    }
    return false;
  });
  // Without this fallback, a chain with no matching text would give a sentence that starts at its
  // full stop.
  if (state.empty()) state = kErrModelConfigCorrupt.Message();
  return state +
         "。原文件已保留，不会被删除；在设置的模型渠道中添加渠道并保存，即可写入新的配置，"
         "原文件另存为 local-model-config.json.corrupt.*";
}

// Turns a configuration error into its HTTP answer. One error can match several sentinels, so the
// order of the tests decides: conflict, newer file, damaged file, not an object, then the table.
void FailModelConfig(http::Request& r, http::ResponseWriter& w, const Error& err) {
  if (err.Is(kErrModelConfigConflict)) return http::Fail(r, w, 409, &err);
  struct Row {
    const Error* sentinel;
    int status;
    const char* reason;
    const char* message;  // nullptr: the sentinel's text
  };
  // The first matching row wins. With a null message the user sees the sentinel's own text, not
  // that of the wrapped chain.
  const Row rows[] = {
      {&kErrModelConfigUnmatchedSecret, 400, "provider_config_unmatched_secret", nullptr},
      {&kErrModelConfigInvalidIdentity, 400, "provider_config_invalid_identity", nullptr},
      {&kErrModelConfigInvalidSize, 400, "invalid_argument", nullptr},
      {&kErrModelConfigLocked, 503, "provider_config_locked", nullptr},
      {&kErrModelConfigKeyUnavailable, 500, "provider_config_key_unavailable", nullptr},
      {&kErrModelConfigPermission, 500, "provider_config_permission", nullptr},
  };
  // A file of a newer program is kept as it is; only that program can read
  // it, and the user is told so (its text names both versions).
  if (err.Is(kErrModelConfigNewer)) {
    return http::WriteAppError(r, w, ConfigAppError(409, "provider_config_newer", err.Text(), err));
  }
  // Stored data the program cannot read: the text names the file's state
  // and how the page's save writes a new configuration, the damaged file
  // kept aside.
  if (err.Is(kErrModelConfigCorrupt) && !err.Is(kErrModelConfigKeyUnavailable)) {
    // An error that is both corrupt and key-unavailable is kept out of this branch and of the
    // next, and so reaches the table, which answers 500 for the key. Telling that user to save a
    // new configuration would be the wrong advice.
    return http::WriteAppError(
        r, w, ConfigAppError(409, "provider_config_corrupt", ModelConfigDamagedText(err), err));
  }
  // Only a value that was not an object to begin with, and not a damaged file, is the caller's
  // mistake, hence 400 here against 409 above.
  if (err.Is(kErrModelConfigNotObject) && !err.Is(kErrModelConfigCorrupt)) {
    return http::WriteAppError(
        r, w, ConfigAppError(400, "invalid_argument", kErrModelConfigNotObject.Message(), err));
  }
  for (const Row& row : rows) {
    if (!err.Is(*row.sentinel)) continue;
    std::string message = row.message != nullptr ? row.message : row.sentinel->Message();
    return http::WriteAppError(r, w, ConfigAppError(row.status, row.reason, message, err));
  }
  // Whatever no sentinel claims ends here, including refusals of the capability checks that match
  // none of them.
  http::FailService(r, w, err);
}

// No caller is handed a provider secret: an outside caller gets empty keys
// with their "hasApiKey" marks, the page the redaction marker, which a save
// reads as "keep the stored value". Generation takes the keys from the
// sealed configuration by the channel a task names.
bj::value RedactModelConfig(const http::Request& r, const bj::value& config,
                            const bj::value& stored) {
  // Works on a copy, so the stored value stays whole. The marks are computed from it after the
  // keys in the copy have been emptied.
  bj::value shown = config;
  if (ExternalBusiness(r)) {
    shown = RedactExternalConfig(shown);
    MarkExternalCredentialState(shown, stored);
    return RedactManagedChannel(r, shown);
  }
  return RedactConfigForPage(r, shown);
}

// Every path returns a value: a port without versions and a failed load both give an empty object.
// PutModelConfig relies on this and dereferences the result unchecked, so a new error return here
// needs a check there. The empty object also lets a save go on when the present file cannot be
// loaded.
Result<bj::value> LoadStoredConfig(ProviderConfig& config) {
  if (config.Versioned() == nullptr) return bj::value(bj::object());
  auto effective = config.Versioned()->LoadEffectiveModelConfig();
  if (!effective) return bj::value(bj::object());
  return bj::value(effective->config);
}

void GetModelConfig(http::Request& r, http::ResponseWriter& w) {
  auto workspace = WorkspaceForLocalRequest(r, kLocalMode);
  if (!workspace) return http::Fail(r, w, 401, &workspace.error());
  ProviderConfig* config = RequestProviderConfig(r);
  if (config == nullptr) return Unavailable(r, w);
  if (VersionedProviderConfig* versioned = config->Versioned()) {
    auto effective = versioned->LoadEffectiveModelConfig();
    if (!effective) return FailModelConfig(r, w, effective.error());
    bj::value stored(effective->config);
    bj::object data;
    data["config"] = RedactModelConfig(r, stored, stored);
    // The revision a client sends back as expectedRevision when it saves.
    data["revision"] = effective->revision;
    data["health"] = effective->health;
    data["source"] = "builtin+local";
    return http::Ok(r, w, data);
  }
  auto bytes = config->ReadLocalModelConfig();
  if (!bytes) return FailModelConfig(r, w, bytes.error());
  bj::object data;
  // Empty content means that nothing is configured yet: the answer is a null config with 200, not
  // an error.
  if (bytes->empty()) {
    data["config"] = nullptr;
    return http::Ok(r, w, data);
  }
  auto parsed = ParseJsonObject(*bytes);
  // Wrapped around the corrupt sentinel so that FailModelConfig answers 409 with the advice on
  // saving anew.
  if (!parsed) return FailModelConfig(r, w, Error::Wrap("read", kErrModelConfigCorrupt));
  bj::value stored(std::move(*parsed));
  data["config"] = RedactModelConfig(r, stored, stored);
  http::Ok(r, w, data);
}

// Checks the body's form first, then the caller's duties, then the content, and stores last, so a
// refusal at any of these steps leaves the configuration as it was.
void PutModelConfig(http::Request& r, http::ResponseWriter& w) {
  auto workspace = WorkspaceForLocalRequest(r, kLocalMode);
  if (!workspace) return http::Fail(r, w, 401, &workspace.error());
  auto body = r.ReadBody(kModelConfigBodyLimit);
  if (!body) return http::Fail(r, w, 400, std::string_view("本地模型配置读取失败"));
  JsonParseOptions opts;
  opts.max_depth = kConfigMaxDepth;
  auto parsed = ParseJsonObject(*body, opts);
  // Text that does not parse, a missing config and a null config all get the same 400.
  const bj::value* config = parsed ? parsed->if_contains("config") : nullptr;
  if (config == nullptr || config->is_null()) {
    return http::Fail(r, w, 400, std::string_view("本地模型配置格式错误"));
  }
  std::optional<int64_t> expected;
  if (const bj::value* rev = parsed->if_contains("expectedRevision");
      rev != nullptr && !rev->is_null()) {
    // Only whole numbers pass: 3 is accepted, while 3.0 parses as a double and is refused. A null
    // revision counts as none.
    if (!rev->is_int64() && !rev->is_uint64()) {
      return http::Fail(r, w, 400, std::string_view("本地模型配置格式错误"));
    }
    expected = rev->to_number<int64_t>();
  }
  auto principal = ExternalBusiness(r);
  // An outside caller has to name the revision it read, so it cannot overwrite a newer
  // configuration unseen. The page may save without one.
  if (principal && !expected) {
    return http::Fail(r, w, 400, std::string_view("修改模型配置需要 expectedRevision"));
  }
  ProviderConfig* port = RequestProviderConfig(r);
  if (port == nullptr) return Unavailable(r, w);
  // A copy, because the steps below change the document while config still points into the parsed
  // body.
  bj::value incoming = *config;
  std::string text;
  if (incoming.is_object()) {
    // Each model's capability document passes the capability route's own
    // checks before anything is stored: a refusal names its field, and a
    // partial document is stored as the route completes it.
    const Services* deps = ServicesOf(r);
    // Takes the object by reference and may complete it in place, so the checks have to run before
    // the text is written. get_object() does not test the kind itself and relies on the
    // is_object() above.
    if (Status checked = modelcatalog::CheckConfiguredCapabilities(
            incoming.get_object(), deps != nullptr ? deps->model_workflows : nullptr);
        !checked) {
      return FailModelConfig(r, w, checked.error());
    }
    if (Status checked = modelcatalog::CheckConfiguredTextInterfaces(
            incoming.get_object(), deps != nullptr ? deps->text_interfaces : nullptr);
        !checked) {
      return FailModelConfig(r, w, checked.error());
    }
    bj::value stored = *LoadStoredConfig(*port);
    // An outside caller was shown empty keys. Sending that document back would wipe the real ones,
    // so they are restored from the stored configuration first.
    if (principal) {
      if (auto kept = PreserveExternalConfigSecrets(incoming, stored); !kept) {
        return http::FailService(r, w, kept.error());
      }
    }
    PreserveManagedChannelWrite(r, incoming, stored);
    // Serialised only after the restoring steps; text made earlier would lack what they put back.
    text = WriteJson(incoming);
  } else {
    // A config that is not an object has nothing to check or restore and goes to the store as it
    // is; FailModelConfig holds a 400 for the not-an-object error.
    text = WriteJson(incoming);
  }
  bj::object data;
  data["saved"] = true;
  // A write that leaves the assistant no model stops its child.
  auto assistant_host = [&r]() -> assistantruntime::Host* {
    const Services* deps = ServicesOf(r);
    return deps != nullptr && deps->assistant_host ? deps->assistant_host() : nullptr;
  };
  // With a revision, the store saves against it and hands back the new one. All other saves take
  // the plain path below, whose answer carries no revision.
  if (port->Versioned() != nullptr && expected) {
    auto revision = port->Versioned()->SaveLocalModelConfigRevision(text, *expected);
    if (!revision) return FailModelConfig(r, w, revision.error());
    data["revision"] = *revision;
    StopAssistantHostWithoutModel(assistant_host());
    return http::Ok(r, w, data);
  }
  if (auto saved = port->SaveLocalModelConfig(text); !saved) {
    return FailModelConfig(r, w, saved.error());
  }
  StopAssistantHostWithoutModel(assistant_host());
  http::Ok(r, w, data);
}

// Stores nothing: decodes a draft, completes it by the rules a save applies, and returns the
// result for the caller to use.
void PostCapability(http::Request& r, http::ResponseWriter& w) {
  auto workspace = WorkspaceForLocalRequest(r, kLocalMode);
  if (!workspace) return http::Fail(r, w, 401, &workspace.error());
  auto body = r.ReadBody(kCapabilityDraftBodyLimit);
  if (!body) return http::Fail(r, w, 400, std::string_view("模型能力草稿读取失败"));
  auto draft = ParseJsonObject(*body);
  if (!draft) return http::Fail(r, w, 400, std::string_view("模型能力草稿格式错误"));
  const Services* deps = ServicesOf(r);
  if (deps == nullptr) return Unavailable(r, w);
  auto decoded = modelcatalog::DecodeModelCapabilityDraft(*draft);
  if (!decoded) return http::Fail(r, w, 400, &decoded.error());
  auto config = modelcatalog::NormalizeModelCapabilityDraft(*decoded, deps->model_workflows);
  if (!config) return http::Fail(r, w, 400, &config.error());
  bj::object normalised;
  // Two layers: the Result tells whether the draft was valid, the optional inside it whether any
  // capability came out. With none, normalised stays empty and the four keys below are null.
  if (*config) {
    bj::value v = modelcatalog::ModelCapabilityConfigToJson(**config);
    if (v.is_object()) normalised = std::move(v.as_object());
  }
  bj::object data;
  // All four keys are present in every answer. A draft that yields only version and text gets null
  // for image and video, while capabilityConfig holds just what was produced.
  for (std::string_view key : {"version", "text", "image", "video"}) {
    const bj::value* v = normalised.if_contains(key);
    data[key] = v != nullptr ? *v : bj::value(nullptr);
  }
  data["capabilityConfig"] = normalised;
  http::Ok(r, w, data);
}

// The configured logical models' routes with their health: what the
// routing settings show beside the configuration they edit.
void GetModelRoutes(http::Request& r, http::ResponseWriter& w) {
  auto workspace = WorkspaceForLocalRequest(r, kLocalMode);
  if (!workspace) return http::Fail(r, w, 401, &workspace.error());
  const Services* deps = ServicesOf(r);
  // route_health is a callable that may be unset, and calling it empty would throw.
  if (deps == nullptr || !deps->route_health) return Unavailable(r, w);
  auto models = deps->route_health();
  if (!models) return http::FailService(r, w, models.error());
  bj::object data;
  data["models"] = std::move(*models);
  http::Ok(r, w, data);
}

}  // namespace

// FailModelConfig has internal linkage; this gives code outside the file the same statuses and
// texts.
void WriteModelConfigFailure(http::Request& r, http::ResponseWriter& w, const Error& err) {
  FailModelConfig(r, w, err);
}

// In local mode a request without a workspace still gets one, with the id "local", and the
// lookup's error is dropped. The 401 of the handlers above therefore depends on kLocalMode being
// false.
Result<WorkspaceContext> WorkspaceForLocalRequest(const http::Request& request, bool local_mode) {
  auto workspace = CurrentWorkspace(request);
  if (workspace) return workspace;
  if (local_mode) return WorkspaceContext{"local", ""};
  return zolvex::Fail("本地工作区未初始化");
}

void RegisterWorkspaceRoutes(http::Group& api, const Services* services) {
  // Without these services the whole subtree answers Unavailable, the model configuration
  // included. Past this test the bootstrap handler uses scope and platform unchecked.
  if (services == nullptr || services->scope == nullptr || services->platform == nullptr) {
    api.AnyBelow("/workspace", Unavailable);
    return;
  }
  // The handler keeps the raw pointer, so the services must outlive the router.
  api.Get("/workspace/bootstrap", [services](http::Request& r, http::ResponseWriter& w) {
    // Asks for the workspace directly, with no local fallback, so a request without one is a 500
    // here.
    auto workspace = CurrentWorkspace(r);
    if (!workspace) return http::Fail(r, w, 500, &workspace.error());
    auto owner = services->scope->WorkspaceOwner(workspace->id);
    if (!owner) return http::FailService(r, w, owner.error());
    auto limits = services->platform->PublicRuntimeLimits();
    if (!limits) return http::FailService(r, w, limits.error());
    auto features = services->scope->FeatureAvailability();
    if (!features) return http::FailService(r, w, features.error());
    bj::object data;
    data["contractVersion"] = 1;
    data["profile"] = "local";
    // Boost.JSON makes an object of a list only if each entry is a pair that starts with a string;
    // one entry of another shape would turn the whole value into an array.
    data["capabilities"] = {{"localAssets", true}, {"providerCalls", true}};
    data["workspace"] = {
        {"id", workspace->id}, {"name", "本地工作区"}, {"owner", "local"}, {"storage", "sqlite"}};
    data["user"] = bj::value_from(*owner);
    data["storageMode"] = "local";
    // Empty in every answer; the configured models come from "/workspace/model-config/routes".
    data["logicalModels"] = bj::array();
    data["runtimeLimits"] = bj::value_from(*limits);
    data["features"] = bj::value_from(*features);
    http::Ok(r, w, data);
  });
  api.Get("/workspace/model-config", GetModelConfig);
  api.Put("/workspace/model-config", PutModelConfig);
  api.Post("/workspace/model-config/capability", PostCapability);
  api.Get("/workspace/model-config/routes", GetModelRoutes);
}

}  // namespace zolvex::handler
