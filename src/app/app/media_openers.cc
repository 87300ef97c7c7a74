/*
 * Opens stored resources for a render or a transcription, with the user id fixed when the opener
 * is built and only the resource id given per call. Both openers check for cancellation first,
 * then ask the resource store, and fold a failed open or a missing body into one fixed message. A
 * render gets the body wrapped as a stream, a transcription gets the body itself with its media
 * type.
 */
#include "app/app/media_openers.h"

namespace zolvex::app {
namespace {

class BodySourceStream final : public editing::SourceStream {
 public:
  explicit BodySourceStream(std::unique_ptr<asset::Body> body) : body_(std::move(body)) {}
  // After an explicit Close the body is closed a second time here, so its Close has to tolerate
  // repeats.
  ~BodySourceStream() override { body_->Close(); }
  zolvex::Result<size_t> Read(char* buf, size_t size) override {
    // Set before the read, so even a failed attempt stops WholeFile from offering the descriptor.
    read_ = true;
    return body_->Read(std::span<char>(buf, size));
  }
  Status Close() override {
    body_->Close();
    return Ok();
  }
  // The stored file itself, so the renderer stages it by a link.
  int WholeFile() const override {
    // A body with no file behind it also yields -1, which leaves the caller to copy through Read.
    asset::FileBody* file = read_ ? nullptr : body_->File();
    return file ? file->fd() : -1;
  }

 private:
  std::unique_ptr<asset::Body> body_;
  bool read_ = false;
};

class ResourceSourceOpener final : public editing::SourceOpener {
 public:
  ResourceSourceOpener(asset::Service* resources, std::string user_id)
      : resources_(resources), user_id_(std::move(user_id)) {}
  zolvex::Result<std::unique_ptr<editing::SourceStream>> Open(const Context& ctx,
                                                              std::string_view id) override {
    if (ctx.Done()) return std::unexpected(ctx.Err().error());
    auto opened = resources_->Open(user_id_, id);
    if (!opened || !opened->body) return Fail(editing::kUnreadableSourceMessage);
    return std::unique_ptr<editing::SourceStream>(
        std::make_unique<BodySourceStream>(std::move(opened->body)));
  }

 private:
  asset::Service* resources_;
  std::string user_id_;
};

}  // namespace

std::unique_ptr<editing::SourceOpener> NewRenderSourceOpener(asset::Service* resources,
                                                             std::string user_id) {
  return std::make_unique<ResourceSourceOpener>(resources, std::move(user_id));
}

zolvex::Result<TranscribeMedia> TranscribeMediaOpener::Open(const Context& ctx,
                                                            std::string_view resource_id) {
  if (ctx.Done()) return std::unexpected(ctx.Err().error());
  auto opened = resources_->Open(user_id_, resource_id);
  if (!opened || !opened->body) return Fail(kUnreadableTranscribeMediaMessage);
  return TranscribeMedia{opened->resource.mime_type, std::move(opened->body)};
}

}  // namespace zolvex::app
