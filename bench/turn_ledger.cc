// Settling and undoing an assistant turn that left 500 receipts on a 5 MB
// canvas (each receipt one revision and one retitled node), next to one
// plain UpsertUserZadavuProject of the same document on the same workspace
// file. Prints the medians and the ratios of each to the plain save.
#include <fmt/format.h>

#include <boost/json.hpp>
#include <memory>
#include <string>
#include <vector>

#include "agents/assistantturns/ledger.h"
#include "agents/assistantturns/store.h"
#include "base/kernel/json.h"
#include "bench_stats.h"
#include "bench_store.h"
#include "store/model/assistant_records.h"
#include "store/sqldb/record.h"
#include "workbench/canvas/checks.h"
#include "workbench/canvas/service.h"

namespace {

namespace at = zolvex::assistantturns;
using zolvex::Ok;
using zolvex::Status;

// Also serves as an index: the turn retitles nodes 0 to 499 and the plain save edits node 500, so
// the canvas needs at least 501 nodes. It starts at 1000.
constexpr int kReceipts = 500;
constexpr int kRounds = 7;

// Lets every payload through; the benchmark measures the ledger.
class PassingChecks final : public zolvex::canvas::AssetChecks {
 public:
  Status ValidateSyncedPayloadWithLimit(std::string_view, std::string_view,
                                        int64_t) const override {
    return Ok();
  }
  Status GuardZadavuReferences(const zolvex::repository::Repository&, std::string_view,
                               const std::vector<zolvex::model::Asset>&, bool) const override {
    return Ok();
  }
};

// Names nodes by position, so list index i holds node n{i}; the receipts below rely on that. The
// project id z1 is the one used by each later call.
std::string Canvas(int nodes) {
  std::string out = R"({"id":"z1","title":"T","revision":0,"nodes":[)";
  for (int i = 0; i < nodes; ++i) {
    if (i > 0) out += ",";
    out += fmt::format(
        R"({{"id":"n{}","type":"image","title":"t{}","x":{},"y":{},"metadata":{{"prompt":"{}",)"
        R"("status":"success","width":1024.5,"height":768}}}})",
        i, i, i * 10, i * 7, std::string(120, 'p'));
  }
  return out + "]}";
}

// Ends the process with status 1, which is why callers go on to use a result after their error
// branch without returning.
void Fail(const std::string& what, const zolvex::Error& e) {
  fmt::print(stderr, "{}: {}\n", what, e.Text());
  std::exit(1);
}

}  // namespace

int main() {
  auto store = zolvex::bench::OpenBenchStore();
  if (!store) return 1;
  const zolvex::repository::Repository& repo = store->repo;
  // The ledger and the direct saves share this one service over the same repository, so an undo
  // and a plain save are compared on the same store.
  auto canvas = std::make_shared<const zolvex::canvas::Service>(
      zolvex::canvas::Service::New(repo, nullptr, std::make_shared<PassingChecks>()));
  at::ServiceOptions o;
  o.store = std::shared_ptr<at::Store>(at::NewRepositoryStore(repo));
  o.zadavu = canvas;
  const at::Service ledger(std::move(o));

  int nodes = 1000;
  std::string document = Canvas(nodes);
  while (document.size() < 5'000'000) {
    nodes += 500;
    document = Canvas(nodes);
  }
  // Puts z1 in place before the first round, since each round begins a turn on it and reads it
  // back.
  if (auto saved = canvas->UpsertUserZadavuProject("u1", document); !saved) {
    Fail("save", saved.error());
  }

  std::vector<double> finalize_ms, undo_ms, plain_ms;
  for (int round = 0; round < kRounds; ++round) {
    // Unique per round, 00000001 to 00000007. The op ids are built from it, so receipts of
    // different rounds never share an id.
    const std::string turn = fmt::format("{:08x}", round + 1);
    // Runs before the edits because its result is the base revision from which the receipts and
    // the final revision are counted.
    auto begun = ledger.Begin("u1", "z1", turn, {});
    if (!begun) Fail("begin", begun.error());
    // The turn's 500 edits land as one save whose revision then stands
    // where 500 single saves would have left it, each with its receipt.
    auto doc = zolvex::ParseJsonObject(*canvas->UserZadavuProject("u1", "z1"));
    // A reference into doc, so the retitling below changes the document that is then written out
    // and saved.
    auto& list = (*doc)["nodes"].as_array();
    for (int i = 0; i < kReceipts; ++i) list[i].as_object()["title"] = fmt::format("r{}", round);
    auto saved = canvas->UpsertUserZadavuProject("u1", zolvex::WriteJson(*doc));
    if (!saved) Fail("turn save", saved.error());
    // With a base of 1 this gives 501. The receipts then carry revisions 2 to 501, so the last one
    // names the revision the project row is set to.
    const int64_t after = *begun + kReceipts;
    // Sets the revision directly in the row, after the save, without going through the canvas
    // service.
    if (auto moved =
            store->db->Exec("UPDATE zadavu_projects SET revision = ? WHERE id = 'z1'", {after});
        !moved) {
      Fail("revision", moved.error());
    }
    for (int i = 0; i < kReceipts; ++i) {
      zolvex::model::AgentOpRecord r;
      r.user_id = "u1";
      r.op_id = fmt::format("{}-{}", turn, i);
      r.op = "zadavu.node.update";
      r.payload_hash = "h";
      r.status = "succeeded";
      r.result_json =
          fmt::format(R"({{"zadavuId":"z1","revision":{},"nodeId":"n{}"}})", *begun + i + 1, i);
      r.turn_id = turn;
      // Receipts go in as plain rows, all before the timer starts, so their cost is in none of the
      // figures.
      if (auto put = zolvex::sqldb::Insert(*store->db, r); !put) Fail("receipt", put.error());
    }

    auto start = zolvex::bench::Steady::now();
    if (Status st = ledger.Finalize(turn); !st) Fail("finalize", st.error());
    finalize_ms.push_back(zolvex::bench::Ms(start));

    // Follows Finalize with no save in between, so the undo meets the document at the revision the
    // turn left.
    start = zolvex::bench::Steady::now();
    auto undone = ledger.Undo("u1", "z1", turn);
    if (!undone) Fail("undo", undone.error());
    undo_ms.push_back(zolvex::bench::Ms(start));

    // Reads the document as the undo left it and retitles node 500, which no receipt names. The
    // round number in the title makes the saved text differ from round to round. Reading, parsing
    // and writing stay outside the timer, so the plain figure covers the save call alone.
    auto current = zolvex::ParseJsonObject(*canvas->UserZadavuProject("u1", "z1"));
    (*current)["nodes"].as_array()[kReceipts].as_object()["title"] = fmt::format("p{}", round);
    const std::string plain_text = zolvex::WriteJson(*current);
    start = zolvex::bench::Steady::now();
    if (auto plain = canvas->UpsertUserZadavuProject("u1", plain_text); !plain) {
      Fail("plain save", plain.error());
    }
    plain_ms.push_back(zolvex::bench::Ms(start));
  }
  // One sample per round goes into each median, and the plain save is the denominator of both
  // ratios.
  const double finalize = zolvex::bench::Median(finalize_ms);
  const double undo = zolvex::bench::Median(undo_ms);
  const double plain = zolvex::bench::Median(plain_ms);
  // The size shown is that of the generated document, in units of a million bytes. The targets are
  // only printed: a slow run still exits with 0.
  fmt::print(
      "{:.1f} MB, {} nodes, {} receipts: Finalize {:.1f} ms (ratio {:.2f}), Undo {:.1f} ms "
      "(ratio {:.2f}), plain UpsertUserZadavuProject {:.1f} ms (target 100 ms, ratio 3)\n",
      document.size() / 1e6, nodes, kReceipts, finalize, finalize / plain, undo, undo / plain,
      plain);
  return 0;
}
