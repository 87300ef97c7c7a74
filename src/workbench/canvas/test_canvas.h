// Test support: a canvas service over a migrated store and readers of the
// canvas "z1" of user "u1", and asset checks that let a test act between a
// writer's load and its save.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/json.h"
#include "store/repository/core/test_store.h"
#include "workbench/canvas/checks.h"
#include "workbench/canvas/service.h"

namespace zolvex::canvas {

// Asset checks that run `before_save` ahead of each save whose document
// contains `marker`, in the saving thread, before the storage lock.
class HookedChecks : public AssetChecks {
 public:
  Status ValidateSyncedPayloadWithLimit(std::string_view payload, std::string_view label,
                                        int64_t limit_mb) const override {
    if (!marker.empty() && payload.find(marker) != std::string_view::npos && before_save) {
      before_save();
    }
    return inner->ValidateSyncedPayloadWithLimit(payload, label, limit_mb);
  }
  Status GuardZadavuReferences(const repository::Repository& repo, std::string_view user_id,
                               const std::vector<model::Asset>& assets,
                               bool replacement) const override {
    return inner->GuardZadavuReferences(repo, user_id, assets, replacement);
  }
  std::shared_ptr<const AssetChecks> inner = AssetLibraryChecks();
  std::string marker;
  std::function<void()> before_save;
};

class CanvasTest : public repository::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    svc_ = Service::New(repo_, nullptr, AssetLibraryChecks());
  }
  // Saves the canvas z1 with these nodes and connections (JSON array
  // texts); answers its new revision.
  int64_t Canvas(std::string_view nodes, std::string_view connections = "[]") {
    auto saved = svc_.UpsertUserZadavuProject(
        "u1", fmt::format(R"({{"id":"z1","title":"T","revision":{},"nodes":{},"connections":{}}})",
                          Revision(), nodes, connections));
    EXPECT_TRUE(saved) << saved.error().Text();
    return saved ? saved->revision : -1;
  }
  int64_t Revision() {
    auto r = svc_.UserZadavuProjectRevision("u1", "z1");
    return r ? *r : 0;
  }
  boost::json::object Doc() {
    auto doc = svc_.LoadZadavuDoc("u1", "z1");
    EXPECT_TRUE(doc) << doc.error().Text();
    return doc ? *doc : boost::json::object();
  }
  boost::json::object Node(std::string_view id) {
    boost::json::object doc = Doc();
    for (auto& v : doc["nodes"].as_array()) {
      if (v.as_object()["id"].as_string() == id) return v.as_object();
    }
    ADD_FAILURE() << "no node " << id;
    return {};
  }
  Service svc_;
};

// The object a JSON text holds; a test failure and an empty object when it
// holds none.
inline boost::json::object TestJsonObject(std::string_view text) {
  auto parsed = ParseJsonObject(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : boost::json::object();
}

// A canvas test whose saves can be held or raced: the asset checks carry a
// hook, the canvas z1 is saved from a node list, and a page save retitles
// the node "other" as a second writer would.
class HookedCanvasTest : public CanvasTest {
 protected:
  void SetUp() override {
    CanvasTest::SetUp();
    checks_ = std::make_shared<HookedChecks>();
    svc_ = Service::New(repo_, nullptr, checks_);
  }
  // Saves z1 with these nodes (the text inside the list) at its current
  // revision; the new revision.
  int64_t Canvas(std::string_view nodes) {
    auto saved = svc_.UpsertUserZadavuProject(
        "u1",
        fmt::format(R"({{"id":"z1","title":"T","revision":{},"nodes":[{}]}})", Revision(), nodes));
    EXPECT_TRUE(saved) << saved.error().Text();
    return saved ? saved->revision : -1;
  }
  void RetitleOther(const std::string& title) {
    DocumentPatch p;
    p.base_revision = Revision();
    p.upsert_nodes.push_back(boost::json::object{{"id", "other"}, {"title", title}});
    auto saved = svc_.PatchUserZadavuDocument("u1", "z1", p);
    EXPECT_TRUE(saved) << saved.error().Text();
  }
  std::shared_ptr<HookedChecks> checks_;
};

}  // namespace zolvex::canvas
