// Test support: a canvas service over a migrated store and readers of the
// canvas "z1" of user "u1".
#pragma once

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <string_view>

#include "repository/core/test_store.h"
#include "zadavu/checks.h"
#include "zadavu/service.h"

namespace zolvex::zadavu {

class CanvasTest : public repository::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    svc_ = Service::New(repo_, nullptr, AssetLibraryChecks());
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

}  // namespace zolvex::zadavu
