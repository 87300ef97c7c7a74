// Test and benchmark support: the generation resource port over the real
// asset Service (a SQLite file and a file store), with links of the form
// "<base>/r/<id>?expires=<unix seconds>". No test framework is needed.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "library/asset/service.h"
#include "providers/generation/runtime.h"

namespace zolvex::generation {

// Takes ownership of an opened body and keeps it until the reader is destroyed, so the bytes must
// be read before the reader is dropped.
class AssetBodyReader final : public platform::PayloadReader {
 public:
  explicit AssetBodyReader(std::unique_ptr<asset::Body> body) : body_(std::move(body)) {}
  ~AssetBodyReader() override {
    // Close is skipped for a reader built without a body, but Read dereferences the body
    // unconditionally and so needs one.
    if (body_) body_->Close();
  }
  Result<size_t> Read(char* buf, size_t n) override { return body_->Read({buf, n}); }

 private:
  std::unique_ptr<asset::Body> body_;
};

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
  // The service is borrowed and must outlive the port. The base is joined to "/r/" as it stands,
  // so it should not end in a slash.
  AssetResourcePort(const asset::Service* service, bool local, std::string base)
      : service_(service), local_(local), base_(std::move(base)) {}
  Result<ResourceInfo> Lookup(std::string_view user_id, std::string_view id) const override {
    ZX_ASSIGN_OR_RETURN(auto row, service_->Resource(user_id, id));
    return InfoOf(row);
  }
  Result<OpenedResource> Open(std::string_view user_id, std::string_view id) const override {
    // Counted before the service is asked, so an open that fails is counted too.
    ++opens;
    ZX_ASSIGN_OR_RETURN(auto opened, service_->Open(user_id, id));
    OpenedResource out;
    out.info = InfoOf(opened.resource);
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

  // Mutable because Open is const, and atomic so that opens on several threads are all counted.
  mutable std::atomic<int> opens{0};

 private:
  std::string Link(const ResourceInfo& r, TimePoint expires) const {
    // The cast drops the fraction: an expiry of 1999 ms after the epoch is written as 1, not 2.
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(expires.time_since_epoch()).count();
    return base_ + "/r/" + r.id + "?expires=" + std::to_string(secs);
  }
  const asset::Service* service_;
  bool local_;
  std::string base_;
};

}  // namespace zolvex::generation
