// Reads of the user's short-drama projects for the generation road (a
// project's style snapshot is applied to its image tasks).
//
// Every read is scoped by user: another user's project reads as not found.
//
// Threading contract: free functions over a Repository; safe from any
// thread the repository allows.
#pragma once

#include <string_view>

#include "base/kernel/error.h"
#include "store/model/project_records.h"
#include "store/repository/core/repository.h"

namespace zolvex::repository {

// The user's project with that id; kErrNotFound when none.
Result<model::Project> ProjectForUser(const Repository& repo, std::string_view user_id,
                                      std::string_view project_id);

}  // namespace zolvex::repository
