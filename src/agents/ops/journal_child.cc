// A second process for the journal's crash test: it claims an operation
// that runs outside the transaction, says "claimed" and holds inside the
// step until it is killed, leaving the claim row behind as a process that
// died mid-run would.
//
// Arguments: data folder, clock time in Unix nanoseconds, op, op id.
#include <chrono>
#include <cstdio>
#include <string>

#include "agents/ops/journal.h"
#include "base/testing/child_process.h"
#include "base/testing/fake_clock.h"
#include "store/database/open.h"

int main(int argc, char** argv) {
  using namespace zolvex;
  if (argc != 5) return 2;
  auto db = database::Open("", "", argv[1], nullptr);
  if (!db) return 3;
  testing::FakeClock clock(TimePoint(std::chrono::nanoseconds(std::stoll(argv[2]))));
  ops::Store store(repository::Repository::New(db->get(), clock));
  ops::RunRequest request;
  request.user_id = "u1";
  request.op = argv[3];
  request.op_id = argv[4];
  request.payload_hash = "h1";
  auto outcome = store.Run(
      Context::Background(),
      [](const repository::Repository&) -> Result<std::string> {
        testing::ReportAndHold("claimed");
        return std::string("{\"from\":\"child\"}");
      },
      request);
  return outcome ? 0 : 1;
}
