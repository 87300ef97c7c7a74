// Test support of the video result download and delivery: bodies, a
// storage answer that honours ranges under a strong tag, a limits port
// that hands out counted slots, a fixed partial path, a delivery progress
// port that keeps its samples, and the generated-video face of a resource
// port over the real asset Service.
#pragma once

#include <fcntl.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/testing/fake_http_server.h"
#include "library/asset/body.h"
#include "library/asset/service.h"
#include "providers/generation/references/reference_test_support.h"
#include "providers/generation/runtime.h"

namespace zolvex::generation {

inline std::string PatternBytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// `body` with a strong tag; a Range with a matching If-Range gets a 206.
inline testing::FakeResponse RangedVideo(const testing::FakeRequest& r, const std::string& body,
                                         const std::string& etag,
                                         const std::string& type = "video/mp4") {
  testing::FakeResponse resp;
  std::string range = r.Header("Range");
  if (!range.empty() && r.Header("If-Range") == etag) {
    size_t from = std::stoul(range.substr(6));
    resp.status = 206;
    resp.body = body.substr(from);
    resp.headers = {
        {"ETag", etag},
        {"Content-Type", type},
        {"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) +
                              "/" + std::to_string(body.size())}};
    return resp;
  }
  resp.body = body;
  resp.headers = {{"ETag", etag}, {"Content-Type", type}};
  return resp;
}

// The bytes of the resource a video result map names, "" when it cannot be
// opened.
inline std::string StoredVideoBytes(asset::Service& service, std::string_view user_id,
                                    const boost::json::object& video) {
  auto opened = service.Open(user_id, std::string(video.at("resourceId").as_string()));
  if (!opened) return {};
  std::string out;
  char buf[65536];
  while (true) {
    auto n = opened->body->Read(buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// A generated-file limit and slots that are counted while held.
class VideoLimits final : public LimitsPort {
 public:
  explicit VideoLimits(int64_t generated_bytes) : bytes_(generated_bytes) {}
  Result<ChannelSlot> AcquireChannelSlot(const Context&, std::string_view,
                                         std::string_view slot_key,
                                         std::chrono::nanoseconds lease) const override {
    std::lock_guard lock(mu_);
    leases_.emplace_back(std::string(slot_key), lease);
    ++held_;
    return ChannelSlot{.release = [this] { --held_; }, .concurrency_limit = 2};
  }
  Result<bool> CircuitOpen(const Context&, std::string_view) const override { return false; }
  Result<int64_t> GeneratedFileBytes(const Context&) const override { return bytes_; }
  Status RecordChannelResult(const Context&, std::string_view, bool) const override { return Ok(); }
  Result<int64_t> ResourceUploadBytes(const Context&) const override { return bytes_; }

  int held() const { return held_; }
  std::vector<std::pair<std::string, std::chrono::nanoseconds>> leases() const {
    std::lock_guard lock(mu_);
    return leases_;
  }

 private:
  int64_t bytes_;
  mutable std::mutex mu_;
  mutable std::atomic<int> held_ = 0;
  mutable std::vector<std::pair<std::string, std::chrono::nanoseconds>> leases_;
};

class FixedPartial final : public VideoDownloadCachePort {
 public:
  explicit FixedPartial(std::string path) : path_(std::move(path)) {}
  std::string PartialPath() const override { return path_; }

 private:
  std::string path_;
};

class DeliveryLog final : public DeliveryProgressPort {
 public:
  void ReportDelivery(const DeliveryProgress& p) const override {
    std::lock_guard lock(mu_);
    samples_.push_back(p);
  }
  void ClearDelivery() const override { ++clears_; }
  std::vector<DeliveryProgress> samples() const {
    std::lock_guard lock(mu_);
    return samples_;
  }
  int clears() const { return clears_; }

 private:
  mutable std::mutex mu_;
  mutable std::vector<DeliveryProgress> samples_;
  mutable std::atomic<int> clears_ = 0;
};

// Stores generated videos through the asset Service under their identity
// key, as the workspace does; `fail` makes every store fail.
class VideoStoreResources final : public AssetResourcePort, public GeneratedVideoStorePort {
 public:
  explicit VideoStoreResources(asset::Service* service)
      : AssetResourcePort(service, true, "http://ws.test"), service_(service) {}
  Result<ResourceInfo> PersistGeneratedVideoFile(const GeneratedVideoFile& file) const override {
    {
      std::lock_guard lock(mu_);
      stored_.push_back(file);
    }
    if (fail) return Fail("disk full");
    auto row =
        service_->RecoverOwned(file.user_id, file.key, [&]() -> Result<asset::RecoveredArtifact> {
          int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
          if (fd < 0) return Fail(Error::Errno("open"));
          asset::RecoveredArtifact a;
          a.kind = "video";
          a.file_name = "video.mp4";
          a.mime_type = file.mime_type;
          a.size = static_cast<int64_t>(std::filesystem::file_size(file.path));
          a.width = static_cast<int>(file.width);
          a.height = static_cast<int>(file.height);
          a.duration_ms = file.duration_ms;
          a.body = std::make_unique<asset::FileBody>(fd);
          return a;
        });
    if (!row) return Fail(row.error());
    return InfoOf(*row);
  }
  const GeneratedVideoStorePort* VideoStore() const override { return this; }
  std::vector<GeneratedVideoFile> stored() const {
    std::lock_guard lock(mu_);
    return stored_;
  }
  bool fail = false;

 private:
  asset::Service* service_;
  mutable std::mutex mu_;
  mutable std::vector<GeneratedVideoFile> stored_;
};

}  // namespace zolvex::generation
