// The floor of the headless start: opens the SQLite file, listens on
// loopback, prints its port and answers GETs until standard input closes.
#include <sqlite3.h>

#include <cstdio>
#include <string>

#include "base/testing/child_process.h"
#include "system/http/router.h"
#include "system/http/server.h"

int main(int argc, char** argv) {
  using namespace zolvex;
  if (argc < 2) return 2;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return 1;
  if (sqlite3_exec(db, "SELECT 1", nullptr, nullptr, nullptr) != SQLITE_OK) return 1;
  http::Router router;
  router.NewGroup("").Get("/ok", [](http::Request&, http::ResponseWriter& w) { w.Write("ok"); });
  auto server = http::Server::ListenTcp(router, 0);
  if (!server) return 1;
  testing::ReportAndHold(std::to_string((*server)->port()));
  (*server)->Close();
  sqlite3_close(db);
  return 0;
}
