/*
 * Turns the reference images, videos and audio of a managed video request into links before
 * generation starts. PrepareZolvexVideoReferences walks the three lists and UploadOne gives each
 * item a client of its own, whose source hook supplies the bytes, measures them and checks them
 * against the model's capability. The link then replaces the item's payload in the caller's Input,
 * so when a later item fails, the earlier ones have already been changed. The readers in the
 * second half fetch bytes from data URLs or from the user's stored resources under shared size
 * limits.
 */
#include "providers/generation/managed/managed_upload.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "base/kernel/text.h"
#include "providers/failure/errors.h"
#include "providers/generation/helpers.h"
#include "providers/generation/managed.h"
#include "providers/generation/managed/managed_client.h"
#include "providers/generation/media.h"
#include "providers/generation/mode.h"
#include "providers/generation/references/hydration.h"
#include "providers/generation/references/reference_upload.h"
#include "providers/generation/runtime.h"
#include "providers/generation/transport/transport.h"

namespace zolvex::generation {
namespace {

constexpr std::string_view kUploadResourcePrefix = "resource:";

// Says that a medium has no bytes to read here, which is not a failure; the caller decides what a
// skip means.
ReadMedia NothingToRead() {
  ReadMedia out;
  out.skip = true;
  return out;
}

Error UploadSizeError(std::string category, std::string reason,
                      std::string action = "请压缩或裁剪后重试") {
  return failure::NewPreparationUserError(
      {std::move(category), std::move(reason), std::move(action)});
}

Error EmptyReferenceError() {
  return failure::NewPreparationUserError({"invalid_params", "参考素材为空", "请重新导入后重试"},
                                          Error::New("参考素材为空，请重新导入"));
}

bool UploadPublicLink(std::string_view url) { return IsPublicMediaURL(Trim(url)); }

// The data URL wins over the url. Both are trimmed first, so a data_url of blanks gives way to a
// url that may itself hold a "data:" payload.
std::string FirstInline(const Media& media) {
  std::string data = Trim(media.data_url);
  return data.empty() ? Trim(media.url) : data;
}

// Reads the bytes of an in-memory payload from any offset.
class UploadBytesReaderAt final : public playback::ReaderAt {
 public:
  explicit UploadBytesReaderAt(std::string_view bytes) : bytes_(bytes) {}
  bool ReadAt(char* buf, size_t size, int64_t offset) override {
    if (offset < 0 || static_cast<uint64_t>(offset) > bytes_.size() ||
        bytes_.size() - static_cast<size_t>(offset) < size) {
      return false;
    }
    std::memcpy(buf, bytes_.data() + offset, size);
    return true;
  }

 private:
  std::string_view bytes_;
};

// A sequential view over a random-access reader, for the header reader.
class UploadSequentialReader final : public platform::PayloadReader {
 public:
  UploadSequentialReader(playback::ReaderAt& at, int64_t size) : at_(at), size_(size) {}
  zolvex::Result<size_t> Read(char* buf, size_t n) override {
    const int64_t left = size_ - offset_;
    if (left <= 0) return size_t{0};
    const size_t take = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(n)));
    if (!at_.ReadAt(buf, take, offset_)) return Fail("参考素材无法读取");
    // Moves on only after a successful read, so a failed one does not skip bytes.
    offset_ += static_cast<int64_t>(take);
    return take;
  }

 private:
  playback::ReaderAt& at_;
  int64_t size_;
  int64_t offset_ = 0;
};

// The reader's bytes as an opened medium.
class UploadStringReader final : public platform::PayloadReader {
 public:
  explicit UploadStringReader(std::string bytes) : bytes_(std::move(bytes)) {}
  zolvex::Result<size_t> Read(char* buf, size_t n) override {
    // offset_ never passes the size, so the subtraction cannot wrap; at the end take is 0, which
    // signals the end of the data.
    const size_t take = std::min(n, bytes_.size() - offset_);
    std::memcpy(buf, bytes_.data() + offset_, take);
    offset_ += take;
    return take;
  }

 private:
  std::string bytes_;
  size_t offset_ = 0;
};

// Gives 0 when the request has no capability or the kind is unknown. UploadOne compares sizes only
// against a limit above 0, so 0 means no check there.
int64_t CapabilityLimit(const Input& input, std::string_view kind) {
  if (!input.video_capability) return 0;
  const auto& refs = input.video_capability->references;
  if (kind == "image") return refs.max_image_bytes;
  if (kind == "video") return refs.max_video_bytes;
  if (kind == "audio") return refs.max_audio_bytes;
  return 0;
}

// An empty result means the request is no video tool. A limit of 0 is a different answer, since
// the clamp later turns it into the default limit. Upscale wins if both options are set.
std::optional<int64_t> ToolVideoLimit(const Input& input) {
  if (input.upscale) return input.upscale->max_video_bytes;
  if (input.subtitle_erase) return input.subtitle_erase->max_video_bytes;
  return std::nullopt;
}

Status InspectUploadReference(Input& input, std::string_view kind, int position, Media& item,
                              playback::ReaderAt& reader, int64_t size) {
  // The measured size replaces the declared one, and stays on the item even if a check below
  // fails.
  item.bytes = size;
  if (kind == "image" && (item.width <= 0 || item.height <= 0)) {
    UploadSequentialReader sequential(reader, size);
    // An unreadable header is no error at this point: the dimensions stay as they were and the
    // capability check judges them.
    if (auto header = ProbeImageHeader(sequential); header) {
      item.width = header->width;
      item.height = header->height;
    }
  }
  if (kind == "video" && (item.width <= 0 || item.height <= 0 || item.duration_ms <= 0)) {
    // One missing fact is enough to probe. An item with 1280x720 and no duration is probed for the
    // duration, and its dimensions are replaced too if the probe finds both.
    playback::VideoFacts facts = playback::ProbeVideoReader(reader, size);
    if (facts.width > 0 && facts.height > 0) {
      item.width = facts.width;
      item.height = facts.height;
    }
    if (facts.duration_ms > 0) item.duration_ms = facts.duration_ms;
  }
  // Has to come last, as the check relies on the size, dimensions and duration filled in above.
  return ValidateSeedanceReferenceCapability(input, kind, position, size, item);
}

// One reference's upload steps: its bytes come from the runtime's
// resources when the call has them and from the request's reader
// otherwise, and what the client is about to send is measured onto the
// item and checked against the capability's rules.
class UploadItemSource final : public MediaReferenceSourceWrapper {
 public:
  UploadItemSource(std::shared_ptr<const MediaReferenceSource> resources, Input& input,
                   const ReferenceMediaReader* reader, std::string_view kind, int position,
                   Media& item)
      : MediaReferenceSourceWrapper(std::move(resources)),
        input_(input),
        reader_(reader),
        kind_(kind),
        position_(position),
        item_(item) {}

  // With a reader set, the storage key is ignored and the item itself says what to read. Without
  // one the wrapped source opens the key.
  zolvex::Result<OpenedMedia> Open(const Context& ctx,
                                   std::string_view storage_key) const override {
    if (!reader_) return MediaReferenceSourceWrapper::Open(ctx, storage_key);
    ZX_ASSIGN_OR_RETURN(ReadMedia read, reader_->Read(kind_, item_));
    // A skip counts as a failure here: the client has asked for bytes and there are none to send.
    if (read.skip) return Fail("参考素材未能读取");
    OpenedMedia out;
    // The size is taken before the bytes are moved into the body.
    out.size = static_cast<int64_t>(read.bytes.size());
    out.mime_type = std::move(read.mime_type);
    out.body = std::make_unique<UploadStringReader>(std::move(read.bytes));
    return out;
  }

  Status Inspect(const Context&, playback::ReaderAt& reader, int64_t size, std::string_view,
                 const LocalMediaReference&) const override {
    return InspectUploadReference(input_, kind_, position_, item_, reader, size);
  }

 private:
  Input& input_;
  const ReferenceMediaReader* reader_;
  std::string_view kind_;
  int position_;
  Media& item_;
};

// Uploads one item and swaps its payload for the link. On failure url, data_url and storage_key
// keep their values, though size, type and dimensions may already have been updated from the
// measured bytes.
Status UploadOne(const Context& ctx, Input& input, const Config& config,
                 const ReferenceMediaReader& reader, std::string_view kind, int position,
                 Media& item) {
  const bool managed_credential = config.credential_ref == "zolvex";
  if (item.url.starts_with("asset://")) {
    if (managed_credential || RequiresZolvexHTTPReferences(ctx, config)) {
      return Fail("当前模型需要可访问的参考素材链接，请重新导入。本次尚未开始生成");
    }
    return Ok();
  }
  const CallRuntime runtime = RuntimeFromContext(ctx).first;
  failure::ReferenceUploadMeta meta;
  meta.kind = std::string(kind);
  // The metadata counts from 1, so the first item at position 0 is reported as 1.
  meta.index = position + 1;
  Context item_ctx = WithReferenceUploadMeta(ctx, meta);
  // A client per item, because the hooks set below hold references to this item and to the input.
  // It must not be used for another item, nor after this call returns.
  std::shared_ptr<MediaClient> client = NewManagedMediaClient(item_ctx, config);
  MediaClientHooks& hooks = client->MutableSettings().hooks;
  hooks.reference_uploaded = [&item](const UploadedMedia& uploaded, const LocalMediaReference&) {
    item.bytes = uploaded.bytes;
    item.mime_type = uploaded.mime;
  };
  // One source of bytes is chosen: with runtime resources the client's own source is wrapped and
  // no reader is passed; without them the wrapped source is null and the reader is used. Either
  // way Inspect measures the bytes.
  hooks.reference_source = std::make_shared<const UploadItemSource>(
      runtime.resources ? hooks.reference_source : nullptr, input,
      runtime.resources ? nullptr : &reader, kind, position, item);

  LocalMediaReference ref;
  ref.reference.kind = std::string(kind);
  ref.reference.role = failure::ReferenceMediaLabel(kind, position);
  ref.reference.url = item.url;
  ref.storage_key = item.storage_key;
  ref.data_url = item.data_url;
  ref.mime = item.mime_type;
  ref.bytes = item.bytes;
  // Without resources the key is just a marker that there is something to open, since the reader
  // works from the item. An item with storage key "resource:42" and no url takes this path; a
  // public link or a data URL does not need it.
  if (!runtime.resources && !UploadPublicLink(item.url) &&
      !FirstInline(item).starts_with("data:")) {
    ref.storage_key = "legacy-reader";
  }
  // An item with no key, data or url gets the marker too, even with resources present, so the
  // client is not handed a reference whose sources are all empty.
  if (item.storage_key.empty() && item.data_url.empty() && item.url.empty()) {
    ref.storage_key = "legacy-reader";
  }
  // The capability's limit takes precedence, and the tool limit with its purpose is used only for
  // videos of requests without a capability.
  if (input.video_capability) {
    ref.max_bytes = CapabilityLimit(input, kind);
  } else if (kind == "video") {
    if (auto tool = ToolVideoLimit(input)) {
      ref.max_bytes = ClampZolvexMediaToolVideoBytes(*tool);
      ref.purpose = "media_tool";
    }
  }
  // Refuses by declared size before anything is sent. An item of unknown size, with bytes at 0,
  // passes here and is measured when the client inspects it.
  if (ref.max_bytes > 0 && item.bytes > ref.max_bytes) {
    return Fail("参考素材文件不能超过 " + FormatStorageLimit(ref.max_bytes));
  }
  auto link = client->UploadReference(item_ctx, ref);
  if (!link) {
    Error err = ReferenceMediaUploadError(item_ctx, link.error());
    if (ZolvexSeedancePreuploadUnavailable(err)) {
      // Only the detail shown to the user is replaced; the other fields and the cause are kept. If
      // the outermost error has no upload detail of its own or no cause, it is returned as it is.
      if (const auto* made = err.OwnDetail<failure::ReferenceUploadError>(); made && err.Cause()) {
        failure::ReferenceUploadError copy = *made;
        copy.detail = "参考素材上传暂不可用，本次尚未开始生成。请稍后重试或使用可访问的图片链接";
        err = failure::NewReferenceUploadError(std::move(copy), *err.Cause());
      }
    }
    return Fail(err);
  }
  item.url = *link;
  // The old payload is dropped so that the link is the item's only source from here on.
  item.data_url.clear();
  item.storage_key.clear();
  return Ok();
}

// The words the user reads, with the cause kept reachable for the callers
// that sort failures by it.
Error OwnedResourceReadFailed(const Error& cause) {
  return Error::WithIdentity(Error::New("读取任务参考资源失败：" + cause.Text()), cause);
}

}  // namespace

// True for media used by link, whose bytes need no reading: asset references and public URLs.
// Blanks around the url do not matter.
bool SkipZolvexSeedanceMedia(const Media& media) {
  const std::string url = Trim(media.url);
  return url.starts_with("asset://") || IsPublicMediaURL(url);
}

// A usable link comes first, even if a data URL is present as well. Next comes a data URL from
// either field. A resource key with an id is an error, as this reader cannot open resources:
// "resource:42" fails, while a bare "resource:" is skipped like any other leftover.
zolvex::Result<ReadMedia> ReadZolvexSeedanceInlineMedia(std::string_view, const Media& media) {
  ReadMedia out;
  if (SkipZolvexSeedanceMedia(media)) {
    out.skip = true;
    return out;
  }
  const std::string inline_text = FirstInline(media);
  if (inline_text.starts_with("data:")) {
    ZX_ASSIGN_OR_RETURN(InlineMedia decoded, DecodeProviderDataURL(inline_text));
    out.bytes = std::move(decoded.bytes);
    // A type declared on the item wins over the one in the data URL.
    out.mime_type = media.mime_type.empty() ? decoded.media_type : media.mime_type;
    return out;
  }
  if (media.storage_key.starts_with(kUploadResourcePrefix) &&
      media.storage_key.size() > kUploadResourcePrefix.size()) {
    return Fail("参考素材未能读取，请重新提交");
  }
  out.skip = true;
  return out;
}

// Kinds are compared trimmed and in lower case, so " Video " counts as video. An unknown kind
// gives 0.
int64_t ZolvexSeedanceKindMaxBytes(std::string_view kind) {
  const std::string k = ToLowerAscii(Trim(kind));
  if (k == "audio") return kZolvexSeedanceAudioMaxBytes;
  if (k == "image") return kZolvexSeedanceImageMaxBytes;
  if (k == "video") return kZolvexSeedanceVideoMaxBytes;
  return 0;
}

// A limit of 0 or less means none was given and yields the ordinary video limit. A positive one is
// kept but cannot exceed the tool maximum.
int64_t ClampZolvexMediaToolVideoBytes(int64_t limit) {
  if (limit <= 0) return kZolvexSeedanceVideoMaxBytes;
  return std::min(limit, kZolvexMediaToolMaxVideoBytes);
}

// Emptiness is checked before the kind, so an empty file of unknown kind is reported as empty. A
// size exactly at the limit is accepted.
Status ValidateZolvexSeedanceMediaSize(std::string_view kind, int64_t size) {
  if (size <= 0) return Fail(EmptyReferenceError());
  const std::string k = ToLowerAscii(Trim(kind));
  if (k == "audio" && size > kZolvexSeedanceAudioMaxBytes) {
    return Fail(UploadSizeError("input_too_large", "参考音频不能超过 15MB"));
  }
  if (k == "image" && size > kZolvexSeedanceImageMaxBytes) {
    return Fail(UploadSizeError("input_too_large", "参考图片不能超过 30MB"));
  }
  if (k == "video" && size > kZolvexSeedanceVideoMaxBytes) {
    return Fail(UploadSizeError("input_too_large", "参考视频不能超过 200MB"));
  }
  if (k != "audio" && k != "image" && k != "video") {
    const char* text =
        "无法识别文件。图片用 PNG、JPEG、WebP、GIF、BMP 或 TIFF。视频用 MP4 或 MOV。音频用 MP3 或 "
        "WAV。";
    return Fail(failure::NewPreparationUserError({"invalid_params", text, ""}, Error::New(text)));
  }
  return Ok();
}

Status ValidateZolvexMediaToolSize(std::string_view kind, int64_t size, int64_t video_limit) {
  // The tool limit concerns videos alone; other kinds keep their ordinary limits.
  if (ToLowerAscii(Trim(kind)) != "video") return ValidateZolvexSeedanceMediaSize(kind, size);
  if (size <= 0) return Fail(EmptyReferenceError());
  const int64_t limit = ClampZolvexMediaToolVideoBytes(video_limit);
  if (size > limit) {
    return Fail(
        UploadSizeError("input_too_large", "参考视频不能超过 " + FormatStorageLimit(limit)));
  }
  return Ok();
}

// Looks for status 404 or 501 on every link visited, not just the outermost one. An upload error
// with status 502 that wraps an HTTP error with status 404 still gives true, since found is never
// set back.
bool ZolvexSeedancePreuploadUnavailable(const Error& err) {
  bool found = false;
  err.Walk([&](const Error& link) {
    const auto* http = link.OwnDetail<failure::HTTPError>();
    if (http && (http->status_code == 404 || http->status_code == 501)) found = true;
    const auto* upload = link.OwnDetail<failure::ReferenceUploadError>();
    if (upload && (upload->http_status == 404 || upload->http_status == 501)) found = true;
    return found;
  });
  return found;
}

// Opens the resource in the name of the given user and treats a negative limit as 0. Failures to
// open or read keep their cause, so callers can still sort them; a runtime without a resource port
// fails with a message of its own.
zolvex::Result<OwnedResourceBytes> ReadOwnedResource(const Context& ctx, std::string_view user_id,
                                                     std::string_view resource_id, int64_t limit) {
  const CallRuntime runtime = RuntimeFromContext(ctx).first;
  if (!runtime.resources) return Fail("读取任务参考资源失败：资源端口未接入");
  auto opened = runtime.resources->Open(user_id, resource_id);
  if (!opened) return Fail(OwnedResourceReadFailed(opened.error()));
  OwnedResourceBytes out;
  out.mime_type = opened->info.mime_type;
  const size_t cap = static_cast<size_t>(std::max<int64_t>(limit, 0)) + 1;
  auto read = platform::ReadAtMost(*opened->body, cap - 1);
  opened->body.reset();
  if (!read) return Fail(OwnedResourceReadFailed(read.error()));
  out.over_limit = read->size() > static_cast<size_t>(std::max<int64_t>(limit, 0));
  out.bytes = std::move(*read);
  return out;
}

zolvex::Result<ReadMedia> InlineReferenceReader::Read(std::string_view kind,
                                                      const Media& media) const {
  return ReadZolvexSeedanceInlineMedia(kind, media);
}

// Tries the cheap sources first and opens a resource only for a key with the resource prefix.
// Links and foreign keys are skipped, not refused.
zolvex::Result<ReadMedia> OwnedReferenceReader::Read(std::string_view kind,
                                                     const Media& media) const {
  if (SkipZolvexSeedanceMedia(media)) return NothingToRead();
  if (FirstInline(media).starts_with("data:")) return ReadZolvexSeedanceInlineMedia(kind, media);
  if (!media.storage_key.starts_with(kUploadResourcePrefix)) return NothingToRead();
  // A declared size over the limit is refused before the resource is opened. With no declared size
  // the check waits for the read.
  if (media.bytes > 0)
    ZX_RETURN_IF_ERROR(ValidateZolvexMediaToolSize(kind, media.bytes, video_limit_));
  const bool video = ToLowerAscii(Trim(kind)) == "video";
  const int64_t limit =
      video ? ClampZolvexMediaToolVideoBytes(video_limit_) : ZolvexSeedanceKindMaxBytes(kind);
  ZX_ASSIGN_OR_RETURN(
      OwnedResourceBytes owned,
      ReadOwnedResource(ctx_, user_id_,
                        std::string_view(media.storage_key).substr(kUploadResourcePrefix.size()),
                        limit));
  if (owned.over_limit) {
    // Called for its error text: the limit used for the read comes from the same kind and video
    // limit, so any size above it is refused here with the fitting message.
    ZX_RETURN_IF_ERROR(
        ValidateZolvexMediaToolSize(kind, static_cast<int64_t>(owned.bytes.size()), video_limit_));
  }
  ReadMedia out;
  out.bytes = std::move(owned.bytes);
  out.mime_type = media.mime_type.empty() ? owned.mime_type : media.mime_type;
  return out;
}

// Ties the reader to the user of the current call, so stored resources are opened as that user.
OwnedReferenceReader OwnedSeedanceMediaReader(const Context& ctx) {
  return OwnedReferenceReader(ctx, RuntimeFromContext(ctx).first.call.user_id,
                              kZolvexSeedanceVideoMaxBytes);
}

Status ValidateSeedanceReferenceCapability(const Input& input, std::string_view kind, int index,
                                           int64_t size, const Media& media) {
  if (!input.video_capability) return Ok();
  // Checked on a copy, so the rules see the measured size while the caller's item stays unchanged.
  Media sized = media;
  sized.bytes = size;
  if (kind == "image") {
    return ValidateVideoReferenceImage(index, input.video_capability->references, sized);
  }
  if (kind == "video") {
    return ValidateVideoReferenceVideo(index, input.video_capability->references, sized);
  }
  // Audio has no capability rule here and passes, as does any unknown kind.
  return Ok();
}

// Does nothing for a null input, for a request that is not video, or for a configuration that is
// not managed. Otherwise it uploads images, then videos, then audio, and stops at the first
// failure.
Status PrepareZolvexVideoReferences(const Context& ctx, Input* input,
                                    const ReferenceMediaReader* reader, const Config& config) {
  if (!input) return Ok();
  // An empty mode counts as video, and an upscale request counts whatever its mode says. Mode
  // "image" without upscale leaves the input alone.
  const bool mode = input->mode.empty() ||
                    ParseGenerationMode(input->mode) == GenerationMode::kVideo ||
                    input->upscale.has_value();
  const bool managed = config.credential_ref == "zolvex" || IsZolvexVideoConfig(ctx, config);
  if (!mode || !managed) return Ok();
  const InlineReferenceReader inline_only;
  // Without a caller's reader only inline data can be read, and a resource key then fails if the
  // runtime has no resources. The fallback is a local object that lives through the whole loop.
  const ReferenceMediaReader& read = reader ? *reader : inline_only;
  const std::pair<std::string_view, std::vector<Media>*> lists[] = {
      {"image", &input->reference_images},
      {"video", &input->reference_videos},
      {"audio", &input->reference_audios}};
  for (const auto& [kind, list] : lists) {
    for (size_t j = 0; j < list->size(); ++j) {
      Status s = UploadOne(ctx, *input, config, read, kind, static_cast<int>(j), (*list)[j]);
      // Wrapped so that the caller sees a failure of preparation, not one of generation.
      if (!s) return Fail(failure::NewRequestPreparationError(s.error()));
    }
  }
  return Ok();
}

}  // namespace zolvex::generation
