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

#include "store/repository/core/repository.h"
#include "store/repository/tasks/task_rows.h"
#include "store/sqldb/value.h"

namespace zolvex::repository {

// Appends the condition to where (no leading AND) and its values to args.
// Appends the lease guard of TaskLeaseCondition, evaluated now, to a WHERE
// text being built and its values.
inline void AppendTaskLeaseCondition(const Repository& repo, std::string_view lease_owner,
                                     std::string& where, std::vector<sqldb::Value>& args) {
  SqlCondition cond = TaskLeaseCondition(repo, lease_owner, repo.Now());
  where += cond.sql;
  for (sqldb::Value& v : cond.args) args.push_back(std::move(v));
}

}  // namespace zolvex::repository
