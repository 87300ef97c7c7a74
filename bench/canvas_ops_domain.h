// Shared by the operation benchmarks on canvases: a canvas service whose
// asset checks let every payload through (the benchmarks measure the write
// itself), the operations domain and binder over it, offering the canvas
// read, the node field update and the whole-document commit of the service
// bound to the operation's handle, and a fresh store with three canvases
// and a registry of the default table over them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agents/ops/default_table.h"
#include "agents/ops/ports.h"
#include "agents/ops/registry.h"
#include "bench_store.h"
#include "workbench/canvas/service.h"

namespace zolvex::bench {

class PassingChecks final : public canvas::AssetChecks {
 public:
  Status ValidateSyncedPayloadWithLimit(std::string_view, std::string_view,
                                        int64_t) const override {
    return Ok();
  }
  Status GuardZadavuReferences(const repository::Repository&, std::string_view,
                               const std::vector<model::Asset>&, bool) const override {
    return Ok();
  }
};

class CanvasDomain final : public ops::Domain {
 public:
  explicit CanvasDomain(canvas::Service canvas) : canvas_(std::move(canvas)) {}
  Result<std::string> UserZadavuProject(std::string_view user_id,
                                        std::string_view zadavu_id) override {
    read_canvas_ = {};
    return canvas_.UserZadavuProject(user_id, zadavu_id, &read_canvas_);
  }
  Result<model::Task> WorkspaceTask(std::string_view, std::string_view) override {
    return Fail(std::string("no tasks here"));
  }
  Result<ops::CanvasWriteSummary> UpdateUserZadavuNodeFields(std::string_view user_id,
                                                             std::string_view zadavu_id,
                                                             std::string_view node_id,
                                                             std::string_view fields,
                                                             int64_t expected_revision) override {
    model::ZadavuProject read = std::move(read_canvas_);
    read_canvas_ = {};
    ZX_ASSIGN_OR_RETURN(
        auto done, canvas_.UpdateUserZadavuNodeFieldsStored(user_id, zadavu_id, node_id, fields,
                                                            expected_revision, &read));
    ops::CanvasWriteSummary out = Summary(done);
    out.earlier = std::move(done.earlier);
    out.edited_node = std::move(done.edited_node);
    return out;
  }
  Result<ops::CanvasWriteSummary> CommitUserZadavuDocument(std::string_view user_id,
                                                           std::string_view zadavu_id,
                                                           int64_t revision,
                                                           std::string_view document) override {
    ZX_ASSIGN_OR_RETURN(auto done,
                        canvas_.CommitUserZadavuDocument(user_id, zadavu_id, revision, document));
    return Summary(done);
  }
  Result<ops::CanvasWriteSummary> CommitDecodedUserZadavuDocumentOver(
      std::string_view user_id, std::string_view zadavu_id, int64_t revision,
      const boost::json::object& document, std::string_view current) override {
    ZX_ASSIGN_OR_RETURN(auto done, canvas_.CommitDecodedUserZadavuDocumentOver(
                                       user_id, zadavu_id, revision, document, current));
    return Summary(done);
  }
  Result<ops::CanvasWriteSummary> CommitUserZadavuDocumentOver(std::string_view user_id,
                                                               std::string_view zadavu_id,
                                                               int64_t revision,
                                                               std::string_view document,
                                                               std::string_view current) override {
    ZX_ASSIGN_OR_RETURN(auto done, canvas_.CommitUserZadavuDocumentOver(
                                       user_id, zadavu_id, revision, document, current));
    return Summary(done);
  }

 private:
  // A commit's summary with the row form taken out of it.
  static ops::CanvasWriteSummary Summary(canvas::Service::CommitResult& done) {
    return ops::CanvasWriteSummary{done.summary.id,         done.summary.title,
                                   done.summary.revision,   done.summary.created_at,
                                   done.summary.updated_at, std::move(done.document)};
  }
  canvas::Service canvas_;
  // As the application's operation session keeps it: the row of the last
  // canvas read, for the node update of that canvas.
  model::ZadavuProject read_canvas_;
};

class CanvasBinder final : public ops::DomainBinder {
 public:
  explicit CanvasBinder(canvas::Service canvas) : canvas_(std::move(canvas)) {}
  std::shared_ptr<ops::Domain> BindDomain(const repository::Repository& handle) override {
    return std::make_shared<CanvasDomain>(canvas_.WithRepository(handle));
  }

 private:
  canvas::Service canvas_;
};

struct CanvasOpsBench {
  std::unique_ptr<BenchStore> store;
  canvas::Service canvas;
  std::unique_ptr<ops::Registry> registry;
  size_t doc_bytes = 0;  // of the last canvas made
};

// Canvases "z1", "z2" and "z3" of user "u1", each `document(id)`; null with
// the reason in `error` when a step fails.
inline std::unique_ptr<CanvasOpsBench> OpenCanvasOpsBench(
    const std::function<std::string(const std::string&)>& document, std::string* error) {
  auto store = OpenBenchStore();
  if (!store) {
    *error = "open failed";
    return nullptr;
  }
  canvas::Service canvas =
      canvas::Service::New(store->repo, nullptr, std::make_shared<PassingChecks>());
  size_t bytes = 0;
  for (const char* id : {"z1", "z2", "z3"}) {
    const std::string doc = document(id);
    bytes = doc.size();
    if (!canvas.UpsertUserZadavuProject("u1", doc)) {
      *error = "canvas save failed";
      return nullptr;
    }
  }
  auto registry = std::make_unique<ops::Registry>(ops::Store(store->repo),
                                                  std::make_shared<CanvasBinder>(canvas));
  ops::RegisterDefaultOps(*registry);
  return std::unique_ptr<CanvasOpsBench>(
      new CanvasOpsBench{std::move(store), std::move(canvas), std::move(registry), bytes});
}

}  // namespace zolvex::bench
