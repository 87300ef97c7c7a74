// Shared by the resource store benchmarks: a workspace database with every
// table in a private temporary folder (the store tests' template, copied),
// opened, with a repository over it; and MB/s of a timed byte count.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "base/testing/temp_dir.h"
#include "kept_fixture.h"
#include "store/database/open.h"
#include "store/repository/core/repository.h"
#include "store/repository/core/test_store_database.h"

namespace zolvex::bench {

struct BenchStore {
  testing::TempDir dir;
  std::unique_ptr<sqldb::Db> db;
  repository::Repository repo;
};

// Null, with the reason on stderr, when the database cannot be made.
inline std::unique_ptr<BenchStore> OpenBenchStore() {
  auto store = std::make_unique<BenchStore>();
  // A store a benchmark keeps for the whole run is never destroyed.
  RemoveAtExit(store->dir.path());
  if (auto copied = repository::CopyStoreDatabase(store->dir.path()); !copied) {
    std::fprintf(stderr, "database: %s\n", copied.error().Text().c_str());
    return nullptr;
  }
  auto db = database::Open("", "", store->dir.path(), nullptr);
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().Text().c_str());
    return nullptr;
  }
  store->db = std::move(*db);
  store->repo = repository::Repository::New(store->db.get());
  return store;
}

inline double MBps(int64_t bytes, std::chrono::steady_clock::duration d) {
  return static_cast<double>(bytes) / (1 << 20) / std::chrono::duration<double>(d).count();
}

}  // namespace zolvex::bench
