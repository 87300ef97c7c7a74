// Test support: a protocol adapter that is only its metadata, for tests
// that need an adapter to be found in a registry but never run its specs.
#pragma once

#include <string_view>
#include <utility>

#include "protocol/adapter.h"

namespace zolvex::generation {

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
