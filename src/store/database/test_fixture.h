// Shared helpers of the database tests: opening a data folder, a legacy
// workspace database written with plain SQL as an older program left it,
// and the checks that its rows came through a migration.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/kernel/clock.h"
#include "store/sqldb/db.h"

namespace zolvex::database::testing {

// The test clock's time: the fake clock's start.
TimePoint FixtureNow();

std::unique_ptr<sqldb::Db> OpenDir(const std::filesystem::path& dir);

// Writes the legacy database into dir/vexilane.db. Times of its tasks are
// relative to `now`.
void BuildLegacyDatabase(const std::filesystem::path& dir, TimePoint now);
// Checks, with gtest expectations, that every row the conversions carry
// over is there in its converted form.
void ExpectLegacyCarriedOver(sqldb::Conn& db);

std::vector<int64_t> LedgerVersions(sqldb::Conn& db);
std::vector<int64_t> CanonicalVersions();
int64_t Count(sqldb::Conn& db, const std::string& sql);
std::string Text(sqldb::Conn& db, const std::string& sql);

}  // namespace zolvex::database::testing
