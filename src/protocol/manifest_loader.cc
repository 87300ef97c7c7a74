/*
 * Turns a manifest document into adapters that carry out its provider protocols. Every path
 * decodes and validates the document first, then sets the runtime backend, and then copies one
 * provider's parts to the top level of the Manifest, where the adapter expects them. The backend
 * has to be set before that copy because the copy records it as Metadata.Execution. One entry
 * point builds a single adapter from the first provider, another builds one per provider, and the
 * registry method registers the single form.
 */
#include "protocol/manifest_loader.h"

#include "kernel/text.h"
#include "kernel/utf8.h"
#include "protocol/manifest_validate.h"
#include "protocol/module_provider.h"
#include "protocol/registry.h"

namespace zolvex::protocol {
namespace {

// Gives a short display form: method "post" with path "/v1/{{model}}/{{taskId}}" becomes "POST
// /v1/{model}/{task_id}". Only Path is used, so an operation defined through PathTemplate shows
// just what Path holds.
std::string OperationSummary(const ManifestOperation& op) {
  std::string path = op.Path;
  for (auto [from, to] : {std::pair<std::string_view, std::string_view>{"{{model}}", "{model}"},
                          {"{{taskId}}", "{task_id}"}}) {
    size_t at = 0;
    while ((at = path.find(from, at)) != std::string::npos) {
      path.replace(at, from.size(), to);
      at += to.size();
    }
  }
  return ToUpperAscii(op.Method) + " " + path;
}

zolvex::Result<Manifest> NormalizeLoadedManifest(Manifest m) {
  // Without providers there is nothing to lift to the top level, so only the execution mode is
  // recorded.
  if (!m.Contributes.Providers.empty()) return NormalizeManifestForProvider(std::move(m), 0);
  m.Metadata.Execution = m.Runtime.Backend;
  return m;
}

AdapterPtr DeclarativeAdapter(Manifest m, const ManifestRules& rules) {
  return std::make_shared<const ManifestAdapter>(std::move(m), rules);
}

}  // namespace

zolvex::Result<Manifest> NormalizeManifestForProvider(Manifest m, size_t index) {
  if (index >= m.Contributes.Providers.size()) {
    return Fail("plugin provider contribution is missing");
  }
  // This reference points into m itself. It stays valid because the code below changes Metadata
  // and the top-level parts but never Contributes.
  const ManifestProvider& p = m.Contributes.Providers[index];
  std::vector<std::string> aliases;
  // Compares the plug-in's own id, so it has to run before md.ID is replaced by the provider's id
  // below. The extra aliases come ahead of those the provider declares.
  if (m.Metadata.ID == "openai-videos" && p.ID == "newapi") {
    aliases = {"openai-video", "openai-videos"};
  }
  aliases.insert(aliases.end(), p.LegacyAliases.begin(), p.LegacyAliases.end());
  for (const auto& [kind, transport] : p.MediaTransport) {
    // A single unknown kind, or a transport other than "inline" or "url", rejects the provider as
    // a whole.
    bool kind_ok = kind == kCapabilityImage || kind == kCapabilityVideo || kind == kCapabilityAudio;
    if (!kind_ok || (transport != "inline" && transport != "url")) {
      return Fail("invalid media transport " + kind + ": " + transport);
    }
  }
  protocol::Metadata& md = m.Metadata;
  md.LegacyAliases = std::move(aliases);
  // From here on the metadata carries the provider's id, and the plug-in's id is gone from this
  // copy. Callers that still need it must save it beforehand.
  md.ID = p.ID;
  md.Categories = p.Capabilities;
  md.Scopes = p.Scopes;
  md.Parameters = p.Parameters;
  md.Create = OperationSummary(p.Create);
  md.Poll = p.Poll ? OperationSummary(*p.Poll) : std::string();
  md.Cancel = p.Cancel ? OperationSummary(*p.Cancel) : std::string();
  md.ContentType = p.Create.ContentType;
  md.BaseURL = Trim(p.BaseURL);
  md.RequiresPublicMediaURLs = p.RequiresPublicMediaURLs;
  md.MediaTransport = p.MediaTransport;
  md.MediaUpload = p.MediaUpload;
  // Copies the backend as it stands now, so setting Runtime.Backend after this call would leave
  // Execution out of date.
  md.Execution = m.Runtime.Backend;
  m.Create = p.Create;
  m.Agent = p.Agent;
  m.Poll = p.Poll;
  m.Cancel = p.Cancel;
  m.ResultOperation = p.Result;
  m.Response = p.Response;
  m.AgentResponse = p.AgentResponse;
  m.Auth = p.Auth;
  m.Validations = p.Validations;
  m.Variables = p.Variables;
  return m;
}

zolvex::Result<Manifest> DecodeCheckedManifest(std::string_view document) {
  auto m = UnmarshalManifest(document);
  if (!m) return Fail(Error::Wrap("decode plugin manifest", m.error()));
  // Validates the manifest as read, with all providers, before any one of them is selected.
  ZX_RETURN_IF_ERROR(ValidateManifest(*m));
  return m;
}

zolvex::Result<AdapterPtr> LoadManifest(std::string_view document, const ManifestRules& rules) {
  ZX_ASSIGN_OR_RETURN(Manifest m, DecodeCheckedManifest(document));
  // Overrides whatever backend the document names. Only the provider at index 0 is used, and its
  // Module is not consulted here.
  m.Runtime.Backend = "declarative";
  ZX_ASSIGN_OR_RETURN(Manifest normalized, NormalizeLoadedManifest(std::move(m)));
  return DeclarativeAdapter(std::move(normalized), rules);
}

zolvex::Result<std::vector<AdapterPtr>> LoadInstalledProviders(std::string_view document,
                                                               const ManifestRules& rules) {
  ZX_ASSIGN_OR_RETURN(Manifest m, DecodeCheckedManifest(document));
  std::vector<AdapterPtr> out;
  if (m.Contributes.Providers.empty()) {
    m.Runtime.Backend = "declarative";
    ZX_ASSIGN_OR_RETURN(Manifest normalized, NormalizeLoadedManifest(std::move(m)));
    out.push_back(DeclarativeAdapter(std::move(normalized), rules));
    return out;
  }
  const std::string plugin = m.Metadata.ID;
  for (size_t i = 0; i < m.Contributes.Providers.size(); ++i) {
    // Normalizing overwrites the metadata and top-level parts, so each provider starts from its
    // own copy. It also keeps p valid, since m itself is never moved from in this loop.
    Manifest copy = m;
    const ManifestProvider& p = m.Contributes.Providers[i];
    std::string module = Trim(p.Module);
    copy.Runtime.Backend = module.empty() ? "declarative" : "module";
    // A failure for one provider fails the whole call, and adapters already built for earlier
    // providers are dropped.
    ZX_ASSIGN_OR_RETURN(Manifest normalized, NormalizeManifestForProvider(std::move(copy), i));
    if (module.empty()) {
      out.push_back(DeclarativeAdapter(std::move(normalized), rules));
      continue;
    }
    // A provider that names a module is represented by its metadata, plug-in id, module name and
    // auth instead of a ManifestAdapter. Results keep the document's provider order, with both
    // kinds mixed.
    auto provider = std::make_shared<ModuleProvider>();
    provider->Info = normalized.Metadata;
    provider->Plugin = plugin;
    provider->Module = module;
    provider->Auth = p.Auth;
    out.push_back(std::move(provider));
  }
  return out;
}

zolvex::Status Registry::RegisterManifest(std::string_view document) {
  ZX_ASSIGN_OR_RETURN(AdapterPtr adapter, LoadManifest(document));
  return Register(std::move(adapter));
}

}  // namespace zolvex::protocol
