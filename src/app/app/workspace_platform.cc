// The platform, managed-credential and workspace-key operations of the
// application service, and the workspace's platform service.
#include "app/app/workspace_platform.h"

#include "app/app/application.h"
#include "base/kernel/text.h"
#include "base/localcrypto/local_crypto.h"
#include "store/platformstore/repository_ports.h"
#include "system/outbound/url.h"
#include "tasks/managed/service.h"

namespace zolvex::app {
namespace {

bool SameTrimmedOrigin(std::string_view a, std::string_view b) {
  auto pa = outbound::ParseURL(Trim(a));
  auto pb = outbound::ParseURL(Trim(b));
  if (!pa || !pb || pa->host.empty()) return false;
  return pa->scheme == pb->scheme && ToLowerAscii(pa->host) == ToLowerAscii(pb->host) &&
         pa->port_number == pb->port_number;
}

}  // namespace

std::unique_ptr<platform::Service> NewWorkspacePlatform(
    const std::optional<repository::Repository>& repo, bool local_mode, const Clock& clock) {
  std::shared_ptr<const platform::SettingsReader> reader;
  std::shared_ptr<const platform::Host> host = platform::NopHost();
  if (repo) {
    reader = platformstore::NewRepositorySettingsReader(*repo);
    host = platformstore::NewConfigHost({*repo});
  }
  platform::ServiceOptions o;
  o.clock = &clock;
  return platform::Service::NewForMode(std::move(reader),
                                       std::make_shared<platform::Coordinator>(clock),
                                       std::move(host), local_mode, o);
}

Result<platform::RuntimePolicySetting> WorkspaceRuntimePolicy(const repository::Repository& repo,
                                                              bool local_mode) {
  auto reader = platformstore::NewRepositorySettingsReader(repo);
  return platform::RuntimePolicyWithRepo(reader.get(), local_mode);
}

Result<std::optional<ManagedCredential>> LookupManagedCredential(const managed::Service* managed) {
  if (managed == nullptr) return Fail(NotBuilt("托管账号"));
  // None while the account holds no credential; an error when it holds one
  // that cannot be opened.
  if (!managed->HasManagedCredential()) return std::optional<ManagedCredential>();
  ZX_ASSIGN_OR_RETURN(managed::Credential c, managed->Resolve());
  return ManagedCredential{std::move(c.api_key), std::move(c.base_url), std::move(c.account_id),
                           std::move(c.token_id)};
}

Result<std::string> ResolveCustomRelayAPIKey(const managed::Service* managed,
                                             std::string_view relay_base_url,
                                             std::string_view caller_key) {
  if (!Trim(caller_key).empty()) return std::string(caller_key);
  // Without the managed account there is no credential to lend, and the
  // caller's own (blank) key is all there is.
  if (managed == nullptr) return std::string(caller_key);
  ZX_ASSIGN_OR_RETURN(auto credential, LookupManagedCredential(managed));
  // The managed key goes only to the managed service's own origin.
  if (credential && !credential->api_key.empty() &&
      SameTrimmedOrigin(credential->base_url, relay_base_url)) {
    return credential->api_key;
  }
  return std::string(caller_key);
}

Result<std::string> WorkspaceKeyBytes(const std::filesystem::path& data_dir, const Clock& clock) {
  ZX_ASSIGN_OR_RETURN(localcrypto::WorkspaceKey key, localcrypto::Key(data_dir, clock));
  return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}

}  // namespace zolvex::app
