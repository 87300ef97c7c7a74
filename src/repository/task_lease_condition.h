// The lease condition of a leased write on `tasks`, for the stores in this
// package whose writes must come from the worker that holds the task: an
// empty owner may write only an unleased row; otherwise the row must name
// the owner and, unless the process is the only one using the file, a lease
// that has not run out.
//
// Threading contract: a pure function of its arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "repository/repository.h"
#include "sqldb/value.h"

namespace zolvex::repository {

// Appends the condition to where (no leading AND) and its values to args.
inline void AppendTaskLeaseCondition(const Repository& repo, std::string_view lease_owner,
                                     std::string& where, std::vector<sqldb::Value>& args) {
  if (lease_owner.empty()) {
    where += "(lease_owner = '' OR lease_owner IS NULL)";
  } else if (repo.SingleProcess()) {
    where += "lease_owner = ?";
    args.emplace_back(lease_owner);
  } else {
    where += "lease_owner = ? AND lease_expires_at > ?";
    args.emplace_back(lease_owner);
    args.emplace_back(repo.Now());
  }
}

}  // namespace zolvex::repository
