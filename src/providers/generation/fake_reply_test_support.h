// Test support: the JSON reply a fake provider or control plane answers
// with, and a declared adapter that only describes itself (its request
// builders are never reached in tests that stop at adapter resolution).
#pragma once

#include <string>
#include <utility>

#include "base/testing/fake_http_server.h"
#include "providers/protocol/adapter.h"

namespace zolvex::generation {

inline testing::FakeResponse JsonFakeReply(int status, std::string body) {
  testing::FakeResponse r = testing::FakeResponse::Text(status, std::move(body));
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

class MetadataOnlyAdapter final : public protocol::Adapter {
 public:
  explicit MetadataOnlyAdapter(protocol::Metadata m) : metadata_(std::move(m)) {}
  protocol::Metadata Metadata() const override { return metadata_; }
  zolvex::Result<protocol::RequestSpec> BuildCreate(
      const Context&, const protocol::RequestContext&) const override {
    return Fail("unused");
  }
  zolvex::Result<protocol::CreateResult> ParseCreate(const Context&,
                                                     std::string_view) const override {
    return Fail("unused");
  }
  zolvex::Result<protocol::RequestSpec> BuildPoll(const Context&,
                                                  const protocol::PollContext&) const override {
    return Fail("unused");
  }
  zolvex::Result<protocol::PollResult> ParsePoll(const Context&, const protocol::PollContext&,
                                                 std::string_view) const override {
    return Fail("unused");
  }
  zolvex::Result<protocol::RequestSpec> BuildCancel(const Context&,
                                                    const protocol::PollContext&) const override {
    return Fail("unused");
  }

 private:
  protocol::Metadata metadata_;
};

}  // namespace zolvex::generation
