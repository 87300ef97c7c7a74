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

#include "asset/service_test_support.h"
#include "generation/runtime.h"

namespace zolvex::generation {

// Lets the payload reading code consume an asset body. It owns the body and closes it when
// destroyed; Read needs a non-null body, as only the destructor checks for null.
class AssetBodyReader final : public platform::PayloadReader {
 public:
  explicit AssetBodyReader(std::unique_ptr<asset::Body> body) : body_(std::move(body)) {}
  ~AssetBodyReader() override {
    if (body_) body_->Close();
  }
  Result<size_t> Read(char* buf, size_t n) override { return body_->Read({buf, n}); }

 private:
  std::unique_ptr<asset::Body> body_;
};

// Both ports answer through this copy, so a lookup, an open and a measurement describe a resource
// in the same way.
inline ResourceInfo InfoOf(const model::Resource& r) {
  ResourceInfo info;
  info.user_id = r.user_id;
  info.id = r.id;
  info.status = r.status;
  info.kind = r.kind;
  info.mime_type = r.mime_type;
  info.provider = r.provider;
  info.size = r.size;
  info.width = r.width;
  info.height = r.height;
  info.duration_ms = r.duration_ms;
  return info;
}

// Links are "<base>/r/<id>?expires=<unix seconds>"; HTTPS links only when
// the base is HTTPS.
class AssetResourcePort : public ResourcePort {
 public:
  // The service is borrowed and must outlive the port. `local` only sets the LocalMode answer; it
  // does not stop links from being made.
  AssetResourcePort(const asset::Service* service, bool local, std::string base)
      : service_(service), local_(local), base_(std::move(base)) {}
  Result<ResourceInfo> Lookup(std::string_view user_id, std::string_view id) const override {
    ZX_ASSIGN_OR_RETURN(auto row, service_->Resource(user_id, id));
    return InfoOf(row);
  }
  Result<OpenedResource> Open(std::string_view user_id, std::string_view id) const override {
    // Counted before the service is asked, so a failed open counts as well.
    ++opens;
    ZX_ASSIGN_OR_RETURN(auto opened, service_->Open(user_id, id));
    OpenedResource out;
    out.info = InfoOf(opened.resource);
    // The reader takes over the body, which stays open as long as the caller keeps it.
    out.body = std::make_unique<AssetBodyReader>(std::move(opened.body));
    return out;
  }
  Result<std::string> PublicURL(const ResourceInfo& r, TimePoint expires) const override {
    return Link(r, expires);
  }
  Result<std::string> HTTPSPublicURL(const ResourceInfo& r, TimePoint expires) const override {
    if (!base_.starts_with("https://")) return Fail("no https address");
    return Link(r, expires);
  }
  bool LocalMode() const override { return local_; }

  // Mutable because the port's methods are const, atomic so that opens from several threads are
  // all counted.
  mutable std::atomic<int> opens{0};

 private:
  std::string Link(const ResourceInfo& r, TimePoint expires) const {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(expires.time_since_epoch()).count();
    return base_ + "/r/" + r.id + "?expires=" + std::to_string(secs);
  }
  const asset::Service* service_;
  bool local_;
  std::string base_;
};

// Also measures media through the asset Service.
class MeasuringResourcePort final : public AssetResourcePort, public ResourceMetadataPort {
 public:
  // The base is fixed to an HTTPS one, so HTTPSPublicURL succeeds on this port.
  MeasuringResourcePort(asset::Service* service, bool local)
      : AssetResourcePort(service, local, "https://ws.example"), service_(service) {}
  Result<ResourceInfo> EnsureMetadata(const Context& ctx, std::string_view user_id,
                                      std::string_view id) const override {
    // Counts calls, not measurements done: a call the service refuses is included.
    ++measures;
    ZX_ASSIGN_OR_RETURN(auto row, service_->EnsureMediaMetadata(ctx, user_id, id));
    return InfoOf(row);
  }
  mutable std::atomic<int> measures{0};

 private:
  // The same service as the base class holds, kept again because the pointer there is const.
  asset::Service* service_;
};

// One number answers both the generated file limit and the upload limit. The circuit reads as
// closed and results are dropped, while asking for a channel slot fails, so a test that reaches
// for one notices.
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
  // `enabled_error` outweighs `enabled`, and the call is counted in either case.
  Result<bool> Enabled() const override {
    ++enabled_calls;
    if (enabled_error) return Fail(*enabled_error);
    return enabled;
  }
  // Does not look at `enabled`, so an upload made while storage is off still shows in `uploads`,
  // as "<user>/<id>".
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
  // Appended to under `mu`; take it to read while uploads may still be running.
  mutable std::vector<std::string> uploads;
};

class ReferencePrepTest : public asset::ServiceTest {
 protected:
  void SetUp() override {
    asset::ServiceTest::SetUp();
    policy_.resource_upload_mb = 100;  // read by the quota on every upload
    // New for each test, so counts and uploads start from nothing.
    storage_ = std::make_shared<RecordingReferenceStorage>();
  }
  // A ready resource of user "u" holding `data`.
  std::string Store(const std::string& data) { return Ingest(data).id; }
  // Each call puts a new resource port in `resources_`, with `opens` back at 0, but shares the one
  // `storage_`, whose records add up. Without `limits` or with `storage` false, that port is left
  // null in the runtime.
  Context WithPorts(bool local, std::string base = "https://ws.example",
                    std::shared_ptr<const LimitsPort> limits = nullptr, bool storage = true) {
    Runtime rt;
    resources_ = std::make_shared<AssetResourcePort>(service_.get(), local, std::move(base));
    rt.resources = resources_;
    rt.limits = std::move(limits);
    if (storage) rt.reference_storage = storage_;
    return WithRuntime(Context::Background(), std::move(rt));
  }

  // Held here as well as in the runtime, so a test can set the answers and read the records after
  // the ports are handed over.
  std::shared_ptr<RecordingReferenceStorage> storage_;
  std::shared_ptr<AssetResourcePort> resources_;
};

// For id "a1" the storage key is "resource:a1"; the other fields keep their defaults.
inline Media ResourceMedia(const std::string& id) {
  Media m;
  m.storage_key = "resource:" + id;
  return m;
}

}  // namespace zolvex::generation
