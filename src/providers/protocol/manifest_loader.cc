/*
 * Turns a manifest document into adapters in three steps: read it, validate it, then narrow it to
 * one provider by copying that provider's fields over the top-level ones. The narrowing also fills
 * the metadata, whose `execution` is taken from `runtime.backend`, so every load path sets the
 * backend before it normalises. The first error ends the load and discards adapters already built.
 */
#include "providers/protocol/manifest_loader.h"

#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "providers/protocol/manifest_validate.h"
#include "providers/protocol/module_provider.h"
#include "providers/protocol/registry.h"

namespace zolvex::protocol {
namespace {

// Makes the one-line form shown in metadata: method "post" with path "/v1/{{model}}/run" gives
// "POST /v1/{model}/run". After a replacement at 4 the search goes on at 4 + 7 = 11, behind the
// inserted text.
std::string OperationSummary(const ManifestOperation& op) {
  std::string path = op.path;
  for (auto [from, to] : {std::pair<std::string_view, std::string_view>{"{{model}}", "{model}"},
                          {"{{taskId}}", "{task_id}"}}) {
    size_t at = 0;
    while ((at = path.find(from, at)) != std::string::npos) {
      path.replace(at, from.size(), to);
      at += to.size();
    }
  }
  return ToUpperAscii(op.method) + " " + path;
}

zolvex::Result<Manifest> NormalizeLoadedManifest(Manifest m) {
  // A document with providers is narrowed to the first one here. Without providers the top-level
  // operations already apply, and only `execution` has to be filled in.
  if (!m.contributes.providers.empty()) return NormalizeManifestForProvider(std::move(m), 0);
  m.metadata.execution = m.runtime.backend;
  return m;
}

AdapterPtr DeclarativeAdapter(Manifest m, const ManifestRules& rules) {
  return std::make_shared<const ManifestAdapter>(std::move(m), rules);
}

}  // namespace

zolvex::Result<Manifest> NormalizeManifestForProvider(Manifest m, size_t index) {
  if (index >= m.contributes.providers.size()) {
    return Fail("plugin provider contribution is missing");
  }
  // `p` points into `m` itself, so `contributes` must stay untouched until the last field is
  // copied.
  const ManifestProvider& p = m.contributes.providers[index];
  std::vector<std::string> aliases;
  // This compares the plug-in's own id, so it has to run before `md.id` is overwritten with the
  // provider's id. The fixed aliases go ahead of the declared ones.
  if (m.metadata.id == "openai-videos" && p.id == "newapi") {
    aliases = {"openai-video", "openai-videos"};
  }
  aliases.insert(aliases.end(), p.legacy_aliases.begin(), p.legacy_aliases.end());
  // Checked before any metadata is written; a pair such as "image: file" fails the load, as only
  // "inline" and "url" are accepted.
  for (const auto& [kind, transport] : p.media_transport) {
    bool kind_ok = kind == kCapabilityImage || kind == kCapabilityVideo || kind == kCapabilityAudio;
    if (!kind_ok || (transport != "inline" && transport != "url")) {
      return Fail("invalid media transport " + kind + ": " + transport);
    }
  }
  protocol::Metadata& md = m.metadata;
  md.legacy_aliases = std::move(aliases);
  md.id = p.id;
  md.categories = p.capabilities;
  md.scopes = p.scopes;
  md.parameters = p.parameters;
  md.create = OperationSummary(p.create);
  // A provider without a poll or cancel operation gets an empty summary.
  md.poll = p.poll ? OperationSummary(*p.poll) : std::string();
  md.cancel = p.cancel ? OperationSummary(*p.cancel) : std::string();
  md.content_type = p.create.content_type;
  md.base_url = Trim(p.base_url);
  md.requires_public_media_urls = p.requires_public_media_urls;
  md.media_transport = p.media_transport;
  md.media_upload = p.media_upload;
  md.execution = m.runtime.backend;
  m.create = p.create;
  m.agent = p.agent;
  m.poll = p.poll;
  m.cancel = p.cancel;
  m.result_operation = p.result;
  m.response = p.response;
  m.agent_response = p.agent_response;
  m.auth = p.auth;
  m.validations = p.validations;
  m.variables = p.variables;
  return m;
}

zolvex::Result<Manifest> DecodeCheckedManifest(std::string_view document) {
  auto m = UnmarshalManifest(document);
  if (!m) return Fail(Error::Wrap("decode plugin manifest", m.error()));
  ZX_RETURN_IF_ERROR(ValidateManifest(*m));
  return m;
}

zolvex::Result<AdapterPtr> LoadManifest(std::string_view document, const ManifestRules& rules) {
  ZX_ASSIGN_OR_RETURN(Manifest m, DecodeCheckedManifest(document));
  m.runtime.backend = "declarative";
  ZX_ASSIGN_OR_RETURN(Manifest normalized, NormalizeLoadedManifest(std::move(m)));
  return DeclarativeAdapter(std::move(normalized), rules);
}

zolvex::Result<std::vector<AdapterPtr>> LoadInstalledProviders(std::string_view document,
                                                               const ManifestRules& rules) {
  auto m = UnmarshalManifest(document);
  if (!m) return Fail(Error::Wrap("decode plugin manifest", m.error()));
  return LoadInstalledProvidersOf(std::move(*m), rules);
}

// Validation happens here and not in LoadInstalledProviders, so a manifest handed in directly is
// checked too, and neither route checks it twice.
zolvex::Result<std::vector<AdapterPtr>> LoadInstalledProvidersOf(Manifest m,
                                                                 const ManifestRules& rules) {
  ZX_RETURN_IF_ERROR(ValidateManifest(m));
  std::vector<AdapterPtr> out;
  if (m.contributes.providers.empty()) {
    m.runtime.backend = "declarative";
    ZX_ASSIGN_OR_RETURN(Manifest normalized, NormalizeLoadedManifest(std::move(m)));
    out.push_back(DeclarativeAdapter(std::move(normalized), rules));
    return out;
  }
  // Kept apart because normalising replaces `metadata.id` with the provider's id.
  const std::string plugin = m.metadata.id;
  for (size_t i = 0; i < m.contributes.providers.size(); ++i) {
    // Each provider needs its own copy, as narrowing overwrites the top-level fields. `p` refers
    // to `m` and not to `copy`, which is moved away below while `p.auth` is still needed.
    Manifest copy = m;
    const ManifestProvider& p = m.contributes.providers[i];
    std::string module = Trim(p.module);
    // A module name of blanks only counts as none, so that provider becomes declarative.
    copy.runtime.backend = module.empty() ? "declarative" : "module";
    ZX_ASSIGN_OR_RETURN(Manifest normalized, NormalizeManifestForProvider(std::move(copy), i));
    if (module.empty()) {
      out.push_back(DeclarativeAdapter(std::move(normalized), rules));
      continue;
    }
    auto provider = std::make_shared<ModuleProvider>();
    provider->info = normalized.metadata;
    provider->plugin = plugin;
    provider->module = module;
    provider->auth = p.auth;
    out.push_back(std::move(provider));
  }
  return out;
}

zolvex::Status Registry::RegisterManifest(std::string_view document) {
  ZX_ASSIGN_OR_RETURN(AdapterPtr adapter, LoadManifest(document));
  return Register(std::move(adapter));
}

}  // namespace zolvex::protocol
