// Test support for the turn ledger: a migrated workspace file, canvases
// saved through the canvas service, a ledger over both on a fake clock,
// and writes of a turn made as the operation journal makes them (the turn
// guard, the canvas save and the receipt in one transaction).
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <string>

#include "agents/assistantturns/error.h"
#include "agents/assistantturns/ledger.h"
#include "base/kernel/json.h"
#include "store/repository/core/test_store.h"
#include "store/sqldb/record.h"
#include "workbench/canvas/checks.h"
#include "workbench/canvas/service.h"

namespace zolvex::assistantturns {

inline constexpr char kSessionOne[] = "durable:0f8e2d3c-1111-4222-8333-944455556666";
inline constexpr char kSessionTwo[] = "durable:0f8e2d3c-1111-4222-8333-944455557777";

inline std::string TurnReason(const zolvex::Error& e) {
  const Error* t = FindTurnError(e);
  return t ? t->reason : "<plain: " + e.Text() + ">";
}

inline skills::Pin TestPin(std::string skill, char version, std::string name = "") {
  return skills::Pin{std::move(skill), std::string("v") + version, std::string(64, version),
                     std::move(name), ""};
}

// A success, or the failure with the error's text.
template <typename R>
::testing::AssertionResult Succeeded(const R& r) {
  if (r) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << r.error().Text();
}

class TurnLedgerTest : public repository::StoreTest {
 protected:
  void SetUp() override {
    repository::StoreTest::SetUp();
    canvas_ = std::make_shared<const canvas::Service>(
        canvas::Service::New(repo_, nullptr, canvas::AssetLibraryChecks()));
    ServiceOptions o;
    o.store = std::shared_ptr<Store>(NewRepositoryStore(repo_));
    o.clock = &clock_;
    o.zadavu = canvas_;
    ledger_ = std::make_unique<Service>(std::move(o));
    SaveCanvas("z1", R"([{"id":"n1","title":"a"},{"id":"n2","title":"b"}])");
    SaveCanvas("z2", R"([{"id":"m1","title":"c"}])");
  }

  int64_t Revision(const std::string& id) {
    auto r = canvas_->UserZadavuProjectRevision("u1", id);
    return r ? *r : 0;
  }
  // Saves the canvas with these nodes (a JSON array text) by hand.
  int64_t SaveCanvas(const std::string& id, const std::string& nodes) {
    auto saved = canvas_->UpsertUserZadavuProject(
        "u1", R"({"id":")" + id + R"(","title":"T","revision":)" + std::to_string(Revision(id)) +
                  R"(,"nodes":)" + nodes + "}");
    EXPECT_TRUE(saved) << saved.error().Text();
    return saved ? saved->revision : -1;
  }
  std::string Document(const std::string& id) {
    auto doc = canvas_->UserZadavuProject("u1", id);
    EXPECT_TRUE(doc) << doc.error().Text();
    return doc ? *doc : "";
  }
  // Retitles a node by hand, as another writer would.
  void Retitle(const std::string& canvas_id, const std::string& node, const std::string& title) {
    auto doc = ParseJsonObject(Document(canvas_id));
    ASSERT_TRUE(doc);
    for (auto& n : (*doc)["nodes"].as_array()) {
      if (n.as_object()["id"] == boost::json::value(node)) n.as_object()["title"] = title;
    }
    auto saved = canvas_->UpsertUserZadavuProject("u1", WriteJson(*doc));
    ASSERT_TRUE(saved) << saved.error().Text();
  }

  // One write of the turn as the operations journal runs it: the guard, a
  // retitle of the node and the receipt, in one plain transaction that a
  // refusal rolls back.
  Status Write(const std::string& turn, const std::string& canvas_id, const std::string& node,
               const std::string& title, std::string user = "u1") {
    return repo_.Transaction([&](const repository::Repository& tx) -> Status {
      ZX_RETURN_IF_ERROR(ledger_->VerifyOpenTurnInTx(&tx, user, turn, canvas_id));
      const canvas::Service c = canvas_->WithRepository(tx);
      ZX_ASSIGN_OR_RETURN(std::string text, c.UserZadavuProject(user, canvas_id));
      ZX_ASSIGN_OR_RETURN(boost::json::object doc, ParseJsonObject(text));
      for (auto& n : doc["nodes"].as_array()) {
        if (n.as_object()["id"] == boost::json::value(node)) n.as_object()["title"] = title;
      }
      ZX_ASSIGN_OR_RETURN(canvas::UserDataSummary saved,
                          c.UpsertUserZadavuProject(user, WriteJson(doc)));
      return NodeUpdateReceipt(tx, turn, canvas_id, node, saved.revision, user);
    });
  }
  // The receipt the assistant's node update of `node` leaves in `tx`, the
  // canvas at `revision` after it.
  Status NodeUpdateReceipt(const repository::Repository& tx, const std::string& turn,
                           const std::string& canvas_id, const std::string& node, int64_t revision,
                           const std::string& user = "u1") {
    model::AgentOpRecord r;
    r.user_id = user;
    r.op_id = "op-" + std::to_string(++ops_);
    r.op = "zadavu.node.update";
    r.payload_hash = "h";
    r.status = std::string(model::kAgentOpSucceeded);
    r.result_json = WriteJson(
        boost::json::object{{"zadavuId", canvas_id}, {"revision", revision}, {"nodeId", node}});
    r.turn_id = turn;
    r.caller_kind = std::string(model::kCallerAssistant);
    r.created_at = r.updated_at = clock_.Now();
    return sqldb::Insert(tx.conn(), r);
  }
  // A receipt of the turn that the test writes by hand.
  void Receipt(const std::string& turn, const std::string& op, const std::string& result) {
    model::AgentOpRecord r;
    r.user_id = "u1";
    r.op_id = "op-" + std::to_string(++ops_);
    r.op = op;
    r.payload_hash = "h";
    r.status = std::string(model::kAgentOpSucceeded);
    r.result_json = result;
    r.turn_id = turn;
    r.created_at = r.updated_at = clock_.Now();
    ASSERT_TRUE(sqldb::Insert(*db_, r));
  }
  Result<int64_t> Begin(const std::string& turn, Input in = {}, const std::string& canvas = "z1") {
    return ledger_->Begin("u1", canvas, turn, in);
  }
  std::string Column(const std::string& column, const std::string& id) {
    auto v = db_->QueryValue("SELECT " + column + " FROM assistant_turns WHERE turn_id = ?", {id});
    return v && *v ? (*v)->AsText() : "<none>";
  }

  std::shared_ptr<const canvas::Service> canvas_;
  std::unique_ptr<Service> ledger_;
  int ops_ = 0;
};

}  // namespace zolvex::assistantturns
