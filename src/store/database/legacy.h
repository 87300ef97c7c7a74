// Carrying older data forward: the single local workspace row, derived
// values that older rows lack, the conversion of two legacy row formats,
// the removal of the retired hosted edition's tables, and baseline rows
// that let newer tables agree with existing tasks and workflows.
//
// Each step runs inside its migration's transaction (see migrate.h) and
// finds nothing to do on a new database. Table names spliced into SQL are
// this package's constants, quoted.
//
// Threading: the functions run on the Conn given.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "base/kernel/logger.h"
#include "store/model/resource_records.h"
#include "store/sqldb/db.h"

namespace zolvex::database {

inline constexpr char kLocalWorkspaceName[] = "本地工作区";

// A line for the process log from a conversion (a legacy row left out, and
// why). It goes to the logger a ScopedLegacyLog installed on this thread,
// or to the process logger.
void LegacyNotice(std::string_view line);

// Installs `log` (may be null) as this thread's conversion log for
// its lifetime; MigrateLocalSchema holds one for its run.
class ScopedLegacyLog {
 public:
  explicit ScopedLegacyLog(const Logger* log);
  ~ScopedLegacyLog();
  ScopedLegacyLog(const ScopedLegacyLog&) = delete;
  ScopedLegacyLog& operator=(const ScopedLegacyLog&) = delete;

 private:
  const Logger* previous_;
};

// The tables of the retired hosted edition, in the order they are dropped.
const std::vector<std::string_view>& RetiredHostedTables();

// Creates the one workspace row when there is none, keeping the owner id
// that existing rows carry.
Status EnsureLocalWorkspace(sqldb::Conn& conn, const Clock& clock);
// The owner id found in older data, "" when none; never fails.
std::string LegacyWorkspaceOwnerID(sqldb::Conn& conn);

// Counts the words of units stored without a count.
Status BackfillProjectUnitWordCounts(sqldb::Conn& conn, const Clock& clock);

// Converts legacy creation submissions and price tiers, then drops the
// retired hosted tables. Older shapes convert rather than fail: a NULL in a
// column the variant declares NOT NULL takes the column's default, a tier
// whose id a (soft-deleted) variant already holds is skipped with a log
// line, so is a live tier whose selector a live variant of its model
// already holds (the first such tier is kept), and an index on a column
// that is dropped is dropped first.
Status MigrateRetiredHostedSchema(sqldb::Conn& conn);
Status MigrateLegacyCreationSubmissions(sqldb::Conn& conn);
Status MigrateLegacyChannelModelVariants(sqldb::Conn& conn);
Status DropHostedTables(sqldb::Conn& conn);

// Gives pending and failed uploads of older programs an unattributed
// reservation, so upload recovery finds them.
Status BackfillUnattributedLegacyUploads(sqldb::Conn& conn, const Clock& clock);
// The upload key when present, else the resource id, both trimmed.
std::string LegacyUploadIdentity(const model::Resource& resource);

// Revision 1 of every canvas workflow.
Status SeedFirstWorkflowRevisions(sqldb::Conn& conn);
// Settled delivery and binding effects for tasks that finished more than an
// hour ago, so the effects outbox does not replay them.
Status InsertTaskEffectBaselines(sqldb::Conn& conn, const Clock& clock);

}  // namespace zolvex::database
