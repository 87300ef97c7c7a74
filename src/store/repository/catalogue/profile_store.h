// Two small per-user document stores: agent profiles (one free-text
// document per user and scope key, written under an expected revision so
// two writers never overwrite each other unnoticed) and style profiles (a
// user's saved visual styles, favourites first).
//
// Every style profile operation is scoped by profile id and user id: another
// user's profile reads as not found.
//
// Threading contract: free functions over a Repository; safe from any
// thread on the root repository. The agent profile save is optimistic; style
// profiles have no guard (the last update wins).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "store/model/catalogue_records.h"
#include "store/repository/catalogue/logical_model_store.h"
#include "store/repository/core/repository.h"
#include "store/repository/core/store_errors.h"

namespace zolvex::repository {

// The profile with exactly that key; kErrNotFound when none.
Result<model::AgentProfile> AgentProfile(const Repository& repo, std::string_view user_id,
                                         std::string_view scope, std::string_view project_id,
                                         std::string_view zadavu_id);
// Updates the stored profile of the key when its revision is
// expected_revision (the profile then carries the stored id and creation
// time and the next revision), inserts when there is none and
// expected_revision is 0 (at the record's revision, 1 when it carries less);
// anything else, an existing row at expected_revision 0 included, is
// kErrTaskStateChanged and writes nothing.
Status SaveAgentProfile(const Repository& repo, model::AgentProfile* profile,
                        int64_t expected_revision);

// Favourites first, then the latest updated.
Result<std::vector<model::StyleProfile>> StyleProfiles(const Repository& repo,
                                                       std::string_view user_id);
Result<int64_t> StyleProfileCount(const Repository& repo, std::string_view user_id);
Result<model::StyleProfile> StyleProfileForUser(const Repository& repo, std::string_view user_id,
                                                std::string_view id);
Status CreateStyleProfile(const Repository& repo, model::StyleProfile& profile);
// Writes the edited columns of the user's profile; a missing row is no error.
Status UpdateStyleProfile(const Repository& repo, const model::StyleProfile& profile);
// The three below are kErrNotFound when no row of the user changed.
Status SetStyleProfileFavorite(const Repository& repo, std::string_view user_id,
                               std::string_view id, bool favorite);
Status TouchStyleProfile(const Repository& repo, std::string_view user_id, std::string_view id,
                         TimePoint at);
Status DeleteStyleProfile(const Repository& repo, std::string_view user_id, std::string_view id);

}  // namespace zolvex::repository
