// The undo check of a turn on a 5 MB canvas: parse the current document,
// take its hash (a replaced document) and match a change of a few nodes
// (an edited one), next to ParseJson and WriteJson of the same text. Prints
// the medians and their ratios.
#include <fmt/format.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "agents/assistantturns/change.h"
#include "base/kernel/json.h"
#include "bench_stats.h"

namespace {

namespace at = zolvex::assistantturns;

// Builds a document whose nodes differ only by index, except that moved_x sets the x of n0. Two
// calls with the same node count therefore differ in that one value: x is 0 or 999 for n0, and 10
// for n1 both times.
std::string Canvas(int nodes, int moved_x) {
  std::string out = R"({"revision":7,"updatedAt":"t","nodes":[)";
  for (int i = 0; i < nodes; ++i) {
    if (i > 0) out += ",";
    out += fmt::format(
        R"({{"id":"n{}","type":"image","x":{},"y":{},"metadata":{{"prompt":"{}","storageKey":"resource:r{}",)"
        R"("status":"success","width":1024.5,"height":768,"tags":["a","b","c"]}}}})",
        i, i == 0 ? moved_x : i * 10, i * 7, std::string(120, 'p'), i);
  }
  // Edges chain each node to the one before it, so the loop starts at 1 and n nodes get n - 1
  // connections.
  out += R"(],"connections":[)";
  for (int i = 1; i < nodes; ++i) {
    if (i > 1) out += ",";
    out += fmt::format(R"({{"id":"e{}","from":"n{}","to":"n{}"}})", i, i - 1, i);
  }
  out += R"(],"timeline":{"clips":[]}})";
  return out;
}

}  // namespace

int main() {
  int nodes = 1000;
  std::string before = Canvas(nodes, 0);
  // Grows in steps of 500 nodes until the text reaches 5,000,000 bytes. The final count is reused
  // for the edited document, so both hold the same nodes.
  while (before.size() < 5'000'000) {
    nodes += 500;
    before = Canvas(nodes, 0);
  }
  const std::string after = Canvas(nodes, 999);
  // Parsed once outside the timed loop, so matching is charged for the current document alone.
  const zolvex::json::object before_doc = *zolvex::ParseJsonObject(before);

  // Describes the one difference between the two texts: n0 is the only node that moved, and
  // revision_after equals the 7 that Canvas writes.
  at::Change change;
  change.revision_before = 6;
  change.revision_after = 7;
  change.updated_node_ids = {"n0"};
  const std::optional<at::Change> edit = change;

  constexpr int kRounds = 15;
  std::vector<double> hash_ms, match_ms, bare_ms;
  for (int i = 0; i < kRounds; ++i) {
    auto start = zolvex::bench::Steady::now();
    auto cur = zolvex::ParseJson(after);
    // DoNotOptimize keeps the otherwise unused hash from being optimized away.
    benchmark::DoNotOptimize(at::DocumentHash(*cur));
    hash_ms.push_back(zolvex::bench::Ms(start));

    start = zolvex::bench::Steady::now();
    // Parses again inside the timer, so this sample carries its own parse, like the hash sample.
    auto cur2 = zolvex::ParseJsonObject(after);
    // A mismatch ends the run with status 1 before any figures are printed.
    if (!at::MatchesChange(before_doc, *cur2, edit)) {
      fmt::print(stderr, "the change should match\n");
      return 1;
    }
    match_ms.push_back(zolvex::bench::Ms(start));

    start = zolvex::bench::Steady::now();
    // The denominator of both ratios: the same text parsed and written back, with no undo work.
    auto bare = zolvex::ParseJson(after);
    benchmark::DoNotOptimize(zolvex::WriteJson(*bare));
    bare_ms.push_back(zolvex::bench::Ms(start));
  }
  const double hash = zolvex::bench::Median(hash_ms);
  const double match = zolvex::bench::Median(match_ms);
  const double bare = zolvex::bench::Median(bare_ms);
  fmt::print(
      "{:.1f} MB, {} nodes: parse + DocumentHash {:.1f} ms (ratio {:.2f}), parse + MatchesChange "
      "{:.1f} ms (ratio {:.2f}), bare parse + write {:.1f} ms (target 50 ms, ratio 2)\n",
      after.size() / 1e6, nodes, hash, hash / bare, match, match / bare, bare);
  return 0;
}
