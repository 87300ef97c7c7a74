// Test helper: a separate process that opens the workspace database in
// DATA_DIR and migrates it with a fixed clock. Usage:
//   database_migrate_child DATA_DIR UNIX_NANOS [VERSION inside|after]
// With VERSION the child stops at that migration, inside its transaction
// (after its ledger row, before the commit) or right after the commit,
// prints "paused <VERSION>" and waits to be killed. Without it, it prints
// "done" or the error text and exits 0 or 1.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/testing/fake_clock.h"
#include "store/database/migrate.h"
#include "store/database/open.h"
#include "store/sqldb/statement_log.h"

int main(int argc, char** argv) {
  using namespace zolvex;
  if (argc != 3 && argc != 5) {
    std::fprintf(stderr, "usage: %s DATA_DIR UNIX_NANOS [VERSION inside|after]\n", argv[0]);
    return 2;
  }
  testing::FakeClock clock(TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::nanoseconds(std::atoll(argv[2])))));
  int64_t stop_version = argc == 5 ? std::atoll(argv[3]) : 0;
  auto stop_point = argc == 5 && std::string(argv[4]) == "after"
                        ? database::MigrationPoint::kCommitted
                        : database::MigrationPoint::kBeforeCommit;

  auto db = database::Open("", "", argv[1], nullptr);
  if (!db) {
    std::printf("%s\n", db.error().Text().c_str());
    return 1;
  }
  database::MigrateOptions options;
  options.clock = &clock;
  options.on_progress = [&](int64_t version, database::MigrationPoint point) {
    if (version != stop_version || point != stop_point) return;
    std::printf("paused %lld\n", static_cast<long long>(version));
    std::fflush(stdout);
    for (;;) ::pause();  // until the test kills this process
  };
  Status s = database::MigrateLocalSchema(**db, options);
  std::printf("%s\n", s ? "done" : s.error().Text().c_str());
  return s ? 0 : 1;
}
