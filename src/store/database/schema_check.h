// The schema version of the workspace database and the checks that decide,
// from the catalogue alone, whether a database has the structure this
// program needs. Nothing here writes.
//
// The version is the highest row of the migration ledger
// `local_schema_migrations` (0 without a ledger); the program expects
// kCurrentSchemaVersion. The checks stop at the first shortcoming with a
// fixed message (most ask for automatic migration) and no cause.
//
// Threading: the functions run on the Conn given; they only read.
#pragma once

#include <cstdint>
#include <string>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "base/kernel/json.h"
#include "store/sqldb/db.h"
#include "store/sqldb/record.h"

namespace zolvex::database {

inline constexpr int64_t kCurrentSchemaVersion = 47;
inline constexpr char kSchemaLedgerTable[] = "local_schema_migrations";

// One applied migration; written once, inside that migration's transaction.
struct LocalSchemaMigration {
  int64_t version = 0;
  std::string name;
  TimePoint applied_at{};  // UTC
  static const sqldb::TableDef& Table();
};

struct SchemaStatus {
  int64_t current = 0;
  int64_t expected = kCurrentSchemaVersion;
  bool ready = false;
};
// {"current":32,"expected":32,"ready":true}
json::object SchemaStatusJson(const SchemaStatus& status);

// Whether the ledger table exists; a failing read counts as no.
bool HasSchemaLedger(sqldb::Conn& conn);
// The highest ledger version; 0 without a ledger or with an empty one.
Result<int64_t> CurrentSchemaVersion(sqldb::Conn& conn);

// The start-up check used instead of migrating.
Status RequireLocalSchema(sqldb::Conn& conn);
// The check that ends every migration run.
Status RequireReconciledSchema(sqldb::Conn& conn);
// Ready only at the expected version with every check passing; a failing
// check is reported as not ready, only a failing version read as an error.
Result<SchemaStatus> ReadSchemaStatus(sqldb::Conn& conn);

// Checks of single features, run by their migrations and by the reconciled
// check from the version that brought them.
Status RequireAssistantTurnsSchema(sqldb::Conn& conn);
Status RequireCreationConversationsSchema(sqldb::Conn& conn);
Status RequireZadavuLibrarySchema(sqldb::Conn& conn);
Status RequireAssistantSkillPins(sqldb::Conn& conn);
Status RequireAssistantPermissions(sqldb::Conn& conn);
Status RequireAssistantSessions(sqldb::Conn& conn);
Status RequireAssistantContinuations(sqldb::Conn& conn);
Status RequireAssistantContinuationIntentFence(sqldb::Conn& conn);
Status RequireAssistantProductionAuthorization(sqldb::Conn& conn);
Status RequireSkillMarketReleaseMetadata(sqldb::Conn& conn);

}  // namespace zolvex::database
