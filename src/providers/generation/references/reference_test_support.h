// The workspace side of reference preparation for tests: a resource port
// over the real asset Service (a SQLite file and a file store in a
// temporary folder), a limits port answering only the upload limit and a
// reference storage port that records what it was asked.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "library/asset/service_test_support.h"
#include "providers/generation/references/resource_port_test_support.h"
#include "providers/generation/runtime.h"

namespace zolvex::generation {

// Also measures media through the asset Service.
class MeasuringResourcePort final : public AssetResourcePort, public ResourceMetadataPort {
 public:
  MeasuringResourcePort(asset::Service* service, bool local)
      : AssetResourcePort(service, local, "https://ws.example"), service_(service) {}
  Result<ResourceInfo> EnsureMetadata(const Context& ctx, std::string_view user_id,
                                      std::string_view id) const override {
    ++measures;
    ZX_ASSIGN_OR_RETURN(auto row, service_->EnsureMediaMetadata(ctx, user_id, id));
    return InfoOf(row);
  }
  const ResourceMetadataPort* Metadata() const override { return this; }
  mutable std::atomic<int> measures{0};

 private:
  asset::Service* service_;
};

class UploadLimit final : public LimitsPort {
 public:
  explicit UploadLimit(int64_t bytes) : bytes_(bytes) {}
  Result<ChannelSlot> AcquireChannelSlot(const Context&, std::string_view, std::string_view,
                                         std::chrono::nanoseconds) const override {
    return Fail("not used");
  }
  Result<bool> CircuitOpen(const Context&, std::string_view) const override { return false; }
  Result<int64_t> GeneratedFileBytes(const Context&) const override { return bytes_; }
  Status RecordChannelResult(const Context&, std::string_view, bool) const override { return Ok(); }
  Result<int64_t> ResourceUploadBytes(const Context&) const override { return bytes_; }

 private:
  int64_t bytes_;
};

// Answers Enabled with `enabled` (or `enabled_error`) and uploads to
// "https://bucket.example/<id>".
class RecordingReferenceStorage final : public ReferenceStoragePort {
 public:
  Result<bool> Enabled() const override {
    ++enabled_calls;
    if (enabled_error) return Fail(*enabled_error);
    return enabled;
  }
  Result<std::string> Upload(const Context&, std::string_view user_id,
                             std::string_view id) const override {
    std::lock_guard l(mu);
    uploads.push_back(std::string(user_id) + "/" + std::string(id));
    return "https://bucket.example/" + std::string(id);
  }
  bool enabled = false;
  std::optional<Error> enabled_error;
  mutable std::atomic<int> enabled_calls{0};
  mutable std::mutex mu;
  mutable std::vector<std::string> uploads;
};

class ReferencePrepTest : public asset::ServiceTest {
 protected:
  void SetUp() override {
    asset::ServiceTest::SetUp();
    policy_.resource_upload_mb = 100;  // read by the quota on every upload
    storage_ = std::make_shared<RecordingReferenceStorage>();
  }
  // A ready resource of user "u" holding `data`.
  std::string Store(const std::string& data) { return Ingest(data).id; }
  Context WithPorts(bool local, std::string base = "https://ws.example",
                    std::shared_ptr<const LimitsPort> limits = nullptr, bool storage = true) {
    CallRuntime rt;
    resources_ = std::make_shared<AssetResourcePort>(service_.get(), local, std::move(base));
    rt.resources = resources_;
    rt.limits = std::move(limits);
    if (storage) rt.reference_storage = storage_;
    return WithRuntime(Context::Background(), std::move(rt));
  }

  std::shared_ptr<RecordingReferenceStorage> storage_;
  std::shared_ptr<AssetResourcePort> resources_;
};

inline Media ResourceMedia(const std::string& id) {
  Media m;
  m.storage_key = "resource:" + id;
  return m;
}

}  // namespace zolvex::generation
