// A node update of an outside agent on a 1 MB canvas through the operation
// registry: the journal row, the canvas read before the handler, the canvas
// service's save at the expected revision, the reload, the node diff and the
// write record holding both documents, all in one transaction. Beside it,
// in the same run and on the same workspace file, two plain peers without
// the registry: the canvas service's save of a second canvas of the same
// size, and the floor of the same bytes, that save and a bare insert of the
// canvas before and after it, committed together as the outside write
// commits the canvas and its record's two documents. Prints each time per
// update and the ratios (target: within 1.2 of the plain save of the same
// bytes, and the registry's update under 20 ms), and the page's own update
// through the registry, whose record keeps no documents, against the plain
// save.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "agents/ops/default_table.h"
#include "agents/ops/registry.h"
#include "base/kernel/json.h"
#include "canvas_ops_domain.h"
#include "store/sqldb/db.h"
#include "workbench/canvas/service.h"

namespace zolvex::bench {
namespace {

constexpr int kNodes = 400;
constexpr int kUpdatesPerPass = 20;

// About 1 MB: text nodes of 2.5 KB of prompt each.
std::string Document(const std::string& id) {
  boost::json::array nodes;
  const std::string prompt(2500, 'p');
  for (int i = 0; i < kNodes; ++i) {
    nodes.push_back(boost::json::object{
        {"id", "n" + std::to_string(i)},
        {"type", "text"},
        {"title", "节点 " + std::to_string(i)},
        {"position", boost::json::object{{"x", i * 10}, {"y", i * 5}}},
        {"metadata", boost::json::object{{"prompt", prompt}, {"status", "idle"}}}});
  }
  boost::json::object doc{{"id", id},
                          {"title", "长画布"},
                          {"revision", 0},
                          {"nodes", std::move(nodes)},
                          {"connections", boost::json::array()}};
  return WriteJson(doc);
}

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_CanvasWriteThroughRegistry(benchmark::State& state) {
  double ops_s = 0, plain_s = 0, page_s = 0, same_s = 0;
  int updates = 0, pass = 0;
  size_t doc_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string error;
    auto bench = OpenCanvasOpsBench(Document, &error);
    if (!bench) {
      state.SkipWithError(error.c_str());
      return;
    }
    doc_bytes = bench->doc_bytes;
    const canvas::Service& canvas = bench->canvas;
    ops::Registry& registry = *bench->registry;
    const repository::Repository& repo = bench->store->repo;
    // The floor's own canvas, and a plain table for the two documents.
    if (!canvas.UpsertUserZadavuProject("u1", Document("z4")) ||
        !repo.conn().Exec("CREATE TABLE bench_same_bytes (before TEXT, after TEXT)")) {
      state.SkipWithError("floor set-up failed");
      return;
    }
    state.ResumeTiming();
    for (int i = 0; i < kUpdatesPerPass; ++i) {
      const std::string node = "n" + std::to_string((i * 37) % kNodes);
      const std::string title = "改 " + std::to_string(pass) + "-" + std::to_string(i);

      auto revision = canvas.UserZadavuProjectRevision("u1", "z1");
      ops::Request r;
      r.op = "zadavu.node.update";
      r.op_id = "bench-" + std::to_string(pass) + "-" + std::to_string(i);
      r.user_id = "u1";
      r.caller.kind = "external";
      r.caller.client_id = "bench";
      r.params = R"({"zadavuId":"z1","nodeId":")" + node + R"(","expectedRevision":)" +
                 std::to_string(revision.value_or(0)) + R"(,"patch":{"title":")" + title + R"("}})";
      auto start = std::chrono::steady_clock::now();
      auto done = registry.Execute(r);
      ops_s += Since(start);
      if (!done) {
        state.SkipWithError(done.error().Text().c_str());
        return;
      }

      // The page's own update through the registry: an internal record,
      // without the two documents.
      ops::Request page = r;
      page.op_id += "-page";
      page.caller = ops::Caller{};
      page.caller.kind = "manual";
      page.params = R"({"zadavuId":"z3","nodeId":")" + node + R"(","expectedRevision":)" +
                    std::to_string(canvas.UserZadavuProjectRevision("u1", "z3").value_or(0)) +
                    R"(,"patch":{"title":")" + title + R"("}})";
      start = std::chrono::steady_clock::now();
      auto paged = registry.Execute(page);
      page_s += Since(start);
      if (!paged) {
        state.SkipWithError(paged.error().Text().c_str());
        return;
      }

      auto plain_revision = canvas.UserZadavuProjectRevision("u1", "z2");
      const std::string fields = R"({"title":")" + title + R"("})";
      start = std::chrono::steady_clock::now();
      auto saved =
          canvas.UpdateUserZadavuNodeFields("u1", "z2", node, fields, plain_revision.value_or(0));
      plain_s += Since(start);
      if (!saved) {
        state.SkipWithError(saved.error().Text().c_str());
        return;
      }

      // The same bytes saved plainly: the canvas read, the same update of a
      // fourth canvas and both documents inserted, in one transaction.
      const std::string same_fields = R"({"title":")" + title + R"(-s"})";
      start = std::chrono::steady_clock::now();
      Status same = repo.Transaction([&](const repository::Repository& tx) -> Status {
        const canvas::Service bound = canvas.WithRepository(tx);
        model::ZadavuProject row;
        ZX_ASSIGN_OR_RETURN(std::string before, bound.UserZadavuProject("u1", "z4", &row));
        ZX_ASSIGN_OR_RETURN(auto done, bound.UpdateUserZadavuNodeFieldsStored(
                                           "u1", "z4", node, same_fields, row.revision, &row));
        ZX_RETURN_IF_ERROR(tx.conn().Exec("INSERT INTO bench_same_bytes VALUES (?, ?)",
                                          {sqldb::Value(before), sqldb::Value(done.document)}));
        return Ok();
      });
      same_s += Since(start);
      if (!same) {
        state.SkipWithError(same.error().Text().c_str());
        return;
      }
      ++updates;
    }
    ++pass;
  }
  const double ops_ms = ops_s / updates * 1e3, plain_ms = plain_s / updates * 1e3,
               page_ms = page_s / updates * 1e3, same_ms = same_s / updates * 1e3;
  std::printf(
      "%.2f MB canvas, %d node updates: outside agent through the registry %.2f ms an update; "
      "the same bytes saved plainly (the canvas and both documents) %.2f ms, ratio %.2fx "
      "(target within 1.2, registry under 20 ms); plain canvas save %.2f ms, ratio %.2fx; the "
      "page through the registry (record without documents) %.2f ms, ratio %.2fx of the plain "
      "save\n",
      static_cast<double>(doc_bytes) / 1e6, updates, ops_ms, same_ms, ops_ms / same_ms, plain_ms,
      ops_ms / plain_ms, page_ms, page_ms / plain_ms);
  state.counters["registry_ms"] = ops_ms;
  state.counters["plain_ms"] = plain_ms;
  state.counters["same_bytes_ms"] = same_ms;
  state.counters["ratio"] = ops_ms / same_ms;
  state.counters["plain_ratio"] = ops_ms / plain_ms;
  state.counters["page_ms"] = page_ms;
}
BENCHMARK(BM_CanvasWriteThroughRegistry)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zolvex::bench

BENCHMARK_MAIN();
