// A workspace for the generation operations' tests: one canvas document
// held as text (commits replace it and raise its revision), a model table by
// selected key, an optional agent catalogue, an optional server estimator,
// the order store over a real journal handle, an outside admission that
// records what it was given and task links by id.
#pragma once

#include <boost/json/parse.hpp>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agents/ops/generation_estimate.h"
#include "agents/ops/generation_orders.h"
#include "agents/ops/generation_propose.h"
#include "agents/ops/generation_submit.h"
#include "agents/ops/ports.h"
#include "agents/ops/zadavu_ops.h"
#include "base/kernel/json.h"
#include "store/repository/core/repository.h"
#include "store/sqldb/errors.h"

namespace zolvex::ops::testing_support {

// Holds the arguments of one admission. The targets are a copy, so a test can inspect them after
// the caller's list is gone.
struct Admitted {
  std::string operation_id;
  std::vector<GenerationTarget> targets;
  bool regenerate = false;
};

// A single object plays several ports, so a test sees the effects of one port through another, for
// instance a release that commits a new document. Tests set the public members directly before
// running an operation.
class GenerationDomain : public Domain,
                         public GenerationModelResolver,
                         public ModelCatalogReader,
                         public ServerPricingEstimator,
                         public GenerationOrderRecorder,
                         public ExternalGenerationAdmission,
                         public GenerationTaskLinks {
 public:
  std::string doc = R"({"revision":1,"nodes":[]})";
  std::map<std::string, ResolvedGenerationModel> models;  // by selected key; "" the default
  std::optional<boost::json::value> catalog;
  std::function<Result<ServerPriceAnswer>(const boost::json::array&)> server;
  int server_calls = 0;
  // Not owned, and dereferenced without a check by the two order methods. It must be set before an
  // order is looked up or recorded, and must outlive those calls.
  const repository::Repository* journal = nullptr;  // the order store's handle
  std::vector<Admitted> admitted;
  std::map<std::string, model::Task> tasks;            // by client operation id or id
  std::map<std::string, model::TaskOutcome> outcomes;  // by task id
  int commits = 0;
  // When set, an admission first releases the nodes of its targets through this same object, which
  // may change the held document.
  bool release_before_admission = false;

  // The ports point back at this object, so they are valid only while it lives.
  Ports OfferedPorts() override {
    return {.model_catalog = this,
            .model_resolver = this,
            .order_recorder = this,
            .server_pricing = this,
            .task_links = this,
            .external_generation = this};
  }

  // Returns the held text whichever user or canvas is asked for; tests of ownership cannot rely on
  // it.
  Result<std::string> UserZadavuProject(std::string_view, std::string_view) override { return doc; }
  Result<model::Task> WorkspaceTask(std::string_view, std::string_view) override {
    return zolvex::Fail(sqldb::kErrNoRows);
  }
  // Replaces the document only if the caller's expected revision matches the held one. The
  // revision inside the submitted text is overwritten: with revision 1 held and 1 expected, the
  // stored document gets 2.
  Result<CanvasWriteSummary> CommitUserZadavuDocument(std::string_view, std::string_view,
                                                      int64_t expected,
                                                      std::string_view document) override {
    auto current = ParseJsonObject(doc);
    if (!current) return zolvex::Fail(current.error());
    const int64_t revision = ZadavuRevision(*current);
    if (expected != revision) return zolvex::Fail(zolvex::Error::New("stale revision"));
    // Parsed before anything is assigned, so a malformed document leaves both the held text and
    // the commit count as they were.
    auto next = ParseJsonObject(document);
    if (!next) return zolvex::Fail(next.error());
    (*next)["revision"] = revision + 1;
    doc = WriteJson(*next);
    ++commits;
    CanvasWriteSummary s;
    s.revision = revision + 1;
    return s;
  }
  Result<ResolvedGenerationModel> ResolveAssistantGenerationModel(
      std::string_view kind, std::string_view selected) override {
    // Matches the table key or the entry's own model key, and the first match in key order wins.
    // An entry stored under the empty key can thus also be found by its model key.
    for (const auto& [key, m] : models) {
      if (key == selected || m.model_key == selected) return m;
    }
    (void)kind;
    // An unknown model is an empty answer, not an error; it is left to the caller to refuse it.
    return ResolvedGenerationModel{};
  }
  Result<std::optional<boost::json::value>> AgentModelCatalog() override { return catalog; }
  Result<ServerPriceAnswer> EstimateServerPricing(const Context&,
                                                  const boost::json::array& targets) override {
    // Counted before the estimator is checked, so calls that fail for want of one are included.
    ++server_calls;
    if (!server) return zolvex::Fail(zolvex::Error::New("no server"));
    return server(targets);
  }
  Result<std::optional<GenerationOrder>> LookupGenerationOrder(std::string_view user_id,
                                                               std::string_view ref) override {
    return LookupGenerationOrderInTx(*journal, user_id, ref);
  }
  Status RecordGenerationOrder(std::string_view user_id, const GenerationOrder& order) override {
    return UpsertGenerationOrderInTx(*journal, user_id, order);
  }
  Result<boost::json::value> SubmitExternalGeneration(std::string_view user_id,
                                                      std::string_view operation_id,
                                                      std::string_view zadavu_id,
                                                      const std::vector<GenerationTarget>& targets,
                                                      bool regenerate) override {
    // The regenerate flag chooses between releasing ended nodes and releasing only failed ones. If
    // the release fails, the method returns before recording, so `admitted` shows no trace of the
    // attempt.
    if (release_before_admission) {
      Status released = regenerate
                            ? ReleaseEndedGenerationNodes(this, user_id, zadavu_id, targets)
                            : ReleaseFailedGenerationNodes(this, user_id, zadavu_id, targets);
      if (!released) return zolvex::Fail(released.error());
    }
    // Recorded before the ids are made, so numbering starts at 1: the first admission of node "a"
    // yields "task-1-a". Task ids and node ids are parallel lists in target order.
    admitted.push_back({std::string(operation_id), targets, regenerate});
    boost::json::object r;
    r["zadavuId"] = zadavu_id;
    boost::json::array ids, nodes;
    for (const GenerationTarget& t : targets) {
      ids.push_back(
          boost::json::value("task-" + std::to_string(admitted.size()) + "-" + t.node_id));
      nodes.push_back(boost::json::value(t.node_id));
    }
    r["taskIds"] = std::move(ids);
    r["nodeIds"] = std::move(nodes);
    r["status"] = "submitted";
    r["authorized"] = true;
    return boost::json::value(std::move(r));
  }
  Result<std::optional<model::Task>> LinkedGenerationTask(std::string_view,
                                                          std::string_view client_op,
                                                          std::string_view task_id) override {
    // A non-empty client operation id is the only key tried; there is no second look by task id
    // when it is absent from the map. A missing task is an empty success.
    auto it = tasks.find(std::string(client_op.empty() ? task_id : client_op));
    if (it == tasks.end()) return std::optional<model::Task>();
    return std::optional<model::Task>(it->second);
  }
  Result<model::TaskOutcome> GenerationTaskOutcome(std::string_view,
                                                   const model::Task& task) override {
    // Indexing inserts a default outcome for a task id that has none, so a test that sets nothing
    // gets that default rather than an error.
    return outcomes[task.id];
  }
};

}  // namespace zolvex::ops::testing_support
