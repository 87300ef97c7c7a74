/*
 * Answers GET "/settings/model-config" with the provider configuration, passed through
 * RedactConfigForPage first. The handler checks the workspace, then the store. A store that offers
 * Versioned() yields the effective configuration with its revision and health; another yields the
 * local file's object alone.
 */
#include "app/handler/settings_model_config_routes.h"

#include <boost/json.hpp>

#include "app/handler/managed_channel.h"
#include "app/handler/ports.h"
#include "app/handler/request_context.h"
#include "app/handler/root.h"
#include "app/handler/workspace_routes.h"
#include "base/kernel/json.h"
#include "system/http/envelope.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;

void GetSettingsModelConfig(http::Request& r, http::ResponseWriter& w) {
  auto workspace = WorkspaceForLocalRequest(r, true);
  if (!workspace) return http::Fail(r, w, 401, &workspace.error());
  const Services* deps = ServicesOf(r);
  ProviderConfig* config = deps != nullptr ? deps->provider_config.get() : nullptr;
  if (config == nullptr) {
    return http::WriteFailure(r, w, 503, 503, "unavailable", kUnavailableMessage);
  }
  // Set ahead of the reads, so the failure answers below carry it as well as the successes.
  w.Header().Set("Cache-Control", "no-store");
  bj::object data;
  if (VersionedProviderConfig* versioned = config->Versioned()) {
    auto effective = versioned->LoadEffectiveModelConfig();
    if (!effective) return WriteModelConfigFailure(r, w, effective.error());
    data["config"] = RedactConfigForPage(r, bj::value(std::move(effective->config)));
    data["revision"] = effective->revision;
    data["health"] = effective->health;
    data["source"] = "builtin+local";
    return http::Ok(r, w, data);
  }
  auto bytes = config->ReadLocalModelConfig();
  if (!bytes) return WriteModelConfigFailure(r, w, bytes.error());
  // An empty file is a 200 with a null config, not a parse failure.
  if (bytes->empty()) {
    data["config"] = nullptr;
    return http::Ok(r, w, data);
  }
  auto parsed = ParseJsonObject(*bytes);
  // The parser's own error gives way to kErrModelConfigCorrupt, so malformed files of different
  // kinds lead to one answer.
  if (!parsed) {
    return WriteModelConfigFailure(r, w, Error::Wrap("read", kErrModelConfigCorrupt));
  }
  data["config"] = RedactConfigForPage(r, bj::value(std::move(*parsed)));
  http::Ok(r, w, data);
}

}  // namespace

void RegisterSettingsModelConfigRoutes(http::Group& api, const Services*) {
  api.Get("/settings/model-config", GetSettingsModelConfig);
}

}  // namespace zolvex::handler
