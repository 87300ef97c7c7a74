// Stores of workspace-wide configuration rows: the settings documents of
// `system_settings`, the system-scope model channels, the prompt templates
// and the user's customisations, the bindings of resources to a provider's
// private asset groups, and the workspace row.
//
// Channels come back as stored: their api_key, secret_key and headers_json
// stay sealed, and the reader opens them with localcrypto after loading.
// Loads of one row give kErrNotFound when nothing matches.
//
// Threading contract: as Repository.
#pragma once

#include <string_view>
#include <vector>

#include "store/model/workspace_records.h"
#include "store/repository/core/repository.h"

namespace zolvex::repository {

Result<model::SystemSetting> SystemSetting(const Repository& repo, std::string_view key);
Status SaveSystemSetting(const Repository& repo, model::SystemSetting& setting);
// All in one transaction, in list order; the first error undoes every save.
Status SaveSystemSettings(const Repository& repo, std::vector<model::SystemSetting>& settings);
// A missing key is no error.
Status DeleteSystemSetting(const Repository& repo, std::string_view key);

// Live system channels ordered by sort_order, created_at, id; enabled ones
// only unless include_disabled.
Result<std::vector<model::ModelChannel>> SystemChannels(const Repository& repo,
                                                        bool include_disabled);
// A live, enabled system channel.
Result<model::ModelChannel> SystemChannel(const Repository& repo, std::string_view id);

// The enabled template of the operation with the highest version.
Result<model::PromptTemplate> ActivePromptTemplate(const Repository& repo,
                                                   std::string_view operation);
Result<int64_t> PromptTemplateCount(const Repository& repo, std::string_view operation);
// Saving an enabled template disables every other template of its
// operation, in one transaction.
Status SavePromptTemplate(const Repository& repo, model::PromptTemplate& tmpl);

Result<std::vector<model::UserPromptCustomization>> UserPromptCustomizations(
    const Repository& repo, std::string_view user_id);
Result<model::UserPromptCustomization> UserPromptCustomization(const Repository& repo,
                                                               std::string_view user_id,
                                                               std::string_view operation);
Status SaveUserPromptCustomization(const Repository& repo,
                                   model::UserPromptCustomization& customization);
// None is no error.
Status DeleteUserPromptCustomization(const Repository& repo, std::string_view user_id,
                                     std::string_view operation);

Result<model::ArkPrivateAssetBinding> ArkPrivateAssetBinding(const Repository& repo,
                                                             std::string_view resource_id,
                                                             std::string_view project_name);
// The claim of a binding: true when this call inserted it, false when one
// for the resource and project already existed.
Result<bool> CreateArkPrivateAssetBinding(const Repository& repo,
                                          model::ArkPrivateAssetBinding& binding);
Status SaveArkPrivateAssetBinding(const Repository& repo, model::ArkPrivateAssetBinding& binding);

Result<model::Workspace> Workspace(const Repository& repo, std::string_view id);
// The oldest workspace row.
Result<model::Workspace> DefaultWorkspace(const Repository& repo);

}  // namespace zolvex::repository
