// Frames and separated audio derived from a stored video, stored as new
// resources of the user in one batch.
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/kernel/app_error.h"
#include "base/kernel/files.h"
#include "base/kernel/random.h"
#include "base/kernel/temp_folder.h"
#include "base/kernel/text.h"
#include "library/asset/service.h"
#include "media/mediatools/errors.h"
#include "media/mediatools/redact.h"
#include "store/repository/core/repository.h"
#include "store/repository/core/store_errors.h"
#include "store/repository/resources/resource_store.h"

namespace zolvex::asset {
namespace {

// Checked with a strict comparison in ExtractVideoFrames: 30 time points pass, 31 are refused.
constexpr size_t kMaxDerivedFrames = 30;
// One allowance for the media work and the storing together; the clock starts once the source is
// open.
constexpr auto kDeriveTimeLimit = std::chrono::seconds(90);

// The name a quota reservation is held under. A row with upload key "  k1 " answers "k1"; a
// missing or blank key falls back to the row's id, so rows stored without a key still have one.
std::string DeriveQuotaIdentity(const model::Resource& row) {
  std::string key = row.upload_key ? Trim(*row.upload_key) : std::string();
  return key.empty() ? Trim(row.id) : key;
}

// Hashes by length, so the NUL separators ScopedDeriveBaseKey puts into its text count like other
// bytes. The answer is 64 hex digits, two for each of the 32 digest bytes.
std::string Sha256Hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Takes text rather than an Error so that callers can pass a cause whose paths were already
// redacted.
AppError DiskFull(std::string cause_text) {
  return WrapAppError(500, kDiskFullMessage, Error::New(std::move(cause_text)));
}

// O_NOFOLLOW makes the open fail when the last path component is a symbolic link; links in earlier
// components are still followed. The descriptor passes to the FileBody.
Result<std::unique_ptr<FileBody>> OpenDerivedFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(Error::Errno("open derived file"));
  return std::make_unique<FileBody>(fd);
}

// The answer for a failure of the media work or of storing under the
// derivation's own time limit.
Error MapVideoDeriveError(const Context& request, const Context& derive, const Error& err) {
  // A request that has itself ended outranks whatever the media work reported, since that failure
  // may be no more than its consequence.
  if (!request.Err()) return request.Err().error();
  // The second test catches work that was cut off by the time limit but reported it as some other
  // failure, such as a processing error.
  if (err.Is(kErrDeadlineExceeded) ||
      (derive.Done() && derive.Err().error().Is(kErrDeadlineExceeded)))
    return kErrDeadlineExceeded;
  namespace mt = mediatools;
  if (err.Is(mt::ErrMediaToolUnavailable)) {
    AppError e = WrapAppError(503, "本地视频处理工具不可用", err);
    return e;
  }
  if (err.Is(mt::ErrVideoHasNoAudio))
    return NewAppError(400,
                       "原视频没有音轨，无法分离音频。画面中的人物或动作不代表文件包含声音；"
                       "请换用带声音的视频。");
  if (err.Is(mt::ErrMediaHasNoVideo))
    return NewAppError(400, "原素材不包含有效视频画面，请检查素材是否完整");
  // Tested before the invalid-media and processing kinds, so an error matching several of them is
  // answered as a full disk.
  if (IsDiskFullError(err)) return WrapAppError(500, kDiskFullMessage, err);
  if (err.Is(mt::ErrInvalidOrUnsupportedMedia))
    return WrapAppError(400, "视频文件损坏或编码格式不受支持，请检查素材是否完整", err);
  if (err.Is(mt::ErrMediaProcessingFailed))
    return WrapAppError(500, "本地视频处理失败，请稍后重试", err);
  // Only the redacted text survives here: unlike the wraps above, err is not attached as a cause,
  // so callers can no longer test for its kind.
  return NewAppError(400, mt::RedactDiagnosticText(err.Text(), {}));
}

}  // namespace

// One file to store. Slots keep pointers to these, so the vector holding them must neither change
// nor go away while a batch runs.
struct Service::DerivedOutputSpec {
  MediaFacts facts;
  std::string path;      // in the work folder
  std::string identity;  // of the upload key; empty without an idempotency key
};

// What staging did for one output, kept so that UndoStagedSlots reverses just that. The flags
// record effects of this call alone: a reservation or pending row that was already there leaves
// its flag false. With existing_ready set, nothing was staged and the other results are unused.
struct Service::StagedDerivedSlot {
  const DerivedOutputSpec* spec = nullptr;
  std::string upload_key;
  std::string quota_identity;
  std::string day;
  bool held_quota = false;
  bool created_row = false;
  bool claimed_failed = false;
  std::optional<model::Resource> existing_ready;
  model::Resource resource;
};

// The path is derived from the open file, so it may be used only as long as this object keeps that
// file.
struct Service::VideoSource {
  model::Resource row;
  std::unique_ptr<FileBody> file;  // open until the operation returns
  std::string path;
};

// Gives equivalent requests the same text. Times {500, -20, 500, 0} clamp to {500, 0, 500, 0},
// sort and lose duplicates, and answer "times:0,500". A preset wins over times: "first" answers
// "preset:first". The vector is a copy, so the caller's order is untouched.
static std::string FrameRequestFingerprint(std::string_view preset, std::vector<int64_t> times) {
  if (!preset.empty()) return "preset:" + std::string(preset);
  for (auto& t : times) t = std::max<int64_t>(t, 0);
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());
  return "times:" + fmt::format("{}", fmt::join(times, ","));
}

// Ties an idempotency key to the user, the operation, the request and the exact source content: a
// changed object key, size or e_tag gives a new base key, so older results are not reused. A blank
// key answers an empty string, which callers take as no idempotency. Changing the list or its
// order changes every key.
static std::string ScopedDeriveBaseKey(std::string_view user_id, const model::Resource& source,
                                       std::string_view operation, std::string_view fingerprint,
                                       std::string_view idempotency_key) {
  std::string key = Trim(idempotency_key);
  if (key.empty()) return {};
  std::vector<std::string> parts = {"video-derive-v1",
                                    Trim(user_id),
                                    source.id,
                                    source.object_key,
                                    std::to_string(source.size),
                                    source.e_tag,
                                    std::string(operation),
                                    std::string(fingerprint),
                                    key};
  // The separator keeps field borders apart: without it, "ab" then "c" would hash the same as "a"
  // then "bc".
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) joined.push_back('\0');
    joined += parts[i];
  }
  return Sha256Hex(joined);
}

// Checks run from ownership to readiness, kind and location, and the blob is opened last, so a
// resource the user does not own is refused before anything about its state is told.
Result<Service::VideoSource> Service::OpenLocalVideoSource(std::string_view user_id,
                                                           std::string_view resource_id) const {
  if (!repo_) return Fail(MissingResource());
  ZX_ASSIGN_OR_RETURN(model::Resource row, OwnedResource(user_id, resource_id));
  if (row.status != model::kResourceStatusReady) return Fail(NewAppError(400, "资源尚未上传完成"));
  if (NormalizeKind(row.kind, row.mime_type) != "video")
    return Fail(NewAppError(400, "仅支持从视频素材提取画面或分离音频"));
  if (Trim(row.provider) != "local" || !blobs_) return Fail(NewAppError(503, "资源不在本地存储中"));
  auto file = blobs_->Open(row.object_key);
  if (!file) {
    if (IsNotFound(file.error())) return Fail(NotFound("本地媒体文件不存在或已丢失"));
    return Fail(file.error());
  }
  VideoSource src{std::move(row), std::move(*file), ""};
  // Taken only after the file has moved into src, because the local `file` no longer holds it.
  src.path = src.file->ProcPath();
  return src;
}

// Answers a fresh folder that the caller must remove. It goes under the data folder's "tmp", or
// under the system's temporary folder when there is no data folder or "tmp" cannot be made.
Result<std::string> Service::MakeDeriveTempDir() const {
  namespace fs = std::filesystem;
  std::string system_tmp = fs::path(ProcessTempDir()).string();
  std::string parent = system_tmp;
  if (!data_dir_.empty()) {
    fs::path tmp = fs::path(data_dir_) / "tmp";
    if (MakeDirs(tmp, 0750)) parent = tmp.string();
  }
  std::string pattern = (fs::path(parent) / "video-derive-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so on success `pattern` holds the real folder
  // name.
  if (::mkdtemp(pattern.data()) == nullptr) {
    Error cause = Error::Errno("create media work folder " + pattern);
    std::string redacted =
        mediatools::RedactDiagnosticText(cause.Text(), {data_dir_, parent, system_tmp});
    // Asks the original cause, not the redacted copy, which is built from text alone.
    if (IsDiskFullError(cause)) return Fail(DiskFull(redacted));
    return Fail(WrapAppError(500, "创建媒体处理临时目录失败", Error::New(redacted)));
  }
  return pattern;  // mkdtemp makes it 0700
}

// Best effort, newest slot first: failures of the single steps are ignored so that the rest still
// run. A row made by this batch is deleted with its object; a claimed failed row goes back to
// failed and loses its object; a row that was already pending only gets its quota back. Clearing
// the list at the end makes a second call harmless.
void Service::UndoStagedSlots(std::vector<StagedDerivedSlot>& slots, const Error& why) {
  for (auto it = slots.rbegin(); it != slots.rend(); ++it) {
    StagedDerivedSlot& s = *it;
    if (s.existing_ready) continue;
    if (s.held_quota && quota_)
      quota_->Release(s.resource.user_id, s.day, s.spec->facts.size, s.quota_identity);
    if (s.created_row) {
      (void)repository::DeleteResource(*repo_, s.resource.user_id, s.resource.id);
      if (blobs_ && !Trim(s.resource.object_key).empty())
        (void)blobs_->Delete(s.resource.object_key);
    } else if (s.claimed_failed) {
      (void)PersistFailedResource(s.resource, why);
      if (blobs_ && !Trim(s.resource.object_key).empty())
        (void)blobs_->Delete(s.resource.object_key);
    }
  }
  slots.clear();
}

// Brings one output to a written but not yet ready state, or finds it already stored. A failing
// call must take back its own effects, because its slot never reaches the list UndoStagedSlots
// walks. The write locks end with this call, so StoreDerivedBatch locks the rows again before it
// promotes them.
Result<Service::StagedDerivedSlot> Service::StageOneDerivedSlot(const Context& ctx,
                                                                std::string_view user_id,
                                                                const std::string& upload_key,
                                                                const DerivedOutputSpec& spec) {
  StagedDerivedSlot slot;
  slot.spec = &spec;
  slot.upload_key = upload_key;
  auto ready = [&](model::Resource row) {
    row.public_url.clear();
    slot.existing_ready = std::move(row);
    return slot;
  };
  // This lookup runs without a lock: it answers finished outputs early and supplies the row id
  // that the lock below needs.
  ZX_ASSIGN_OR_RETURN(auto found, ResourceForUploadKey(user_id, upload_key));
  if (found && found->status == model::kResourceStatusReady) return ready(std::move(*found));
  WriteLocks locks = LockWrite(user_id, upload_key, found ? found->id : std::string());
  // Repeated under the lock, since another request may have created or finished the row in
  // between.
  ZX_ASSIGN_OR_RETURN(found, ResourceForUploadKey(user_id, upload_key));
  std::string kind = NormalizeKind(spec.facts.kind, spec.facts.media_type);

  if (!found) {
    slot.quota_identity = upload_key;
    ZX_ASSIGN_OR_RETURN(slot.day, ReserveChunked(user_id, spec.facts.size, upload_key));
    auto release = [&] {
      if (quota_) quota_->Release(user_id, slot.day, spec.facts.size, upload_key);
    };
    // Opened before the row is created, so an unreadable file costs only the reservation.
    auto body = OpenDerivedFile(spec.path);
    if (!body) {
      release();
      return Fail(body.error());
    }
    model::Resource row = NewPendingResource(user_id, spec.facts, upload_key, Now());
    if (auto created = repository::CreateResource(*repo_, row); !created) {
      release();
      // Creation can fail because another writer stored the same key first. If that row is ready
      // it is the answer; otherwise the creation error stands.
      auto again = ResourceForUploadKey(user_id, upload_key);
      if (again && *again && (*again)->status == model::kResourceStatusReady)
        return ready(std::move(**again));
      return Fail(created.error());
    }
    if (auto written = WriteObject(row, spec.facts.file_name, body->get()); !written) {
      release();
      (void)repository::DeleteResource(*repo_, row.user_id, row.id);
      (void)blobs_->Delete(row.object_key);
      return Fail(written.error());
    }
    row.e_tag.clear();
    (void)ProbeMediaMetadata(ctx, row);
    // Set only once every step has succeeded; the failure paths above have already cleaned up for
    // themselves.
    slot.held_quota = slot.created_row = true;
    slot.resource = std::move(row);
    return slot;
  }

  model::Resource row = std::move(*found);
  if (row.status == model::kResourceStatusReady) return ready(std::move(row));
  // A key that is already in use is taken over only if the row agrees with this output's kind,
  // media type and size.
  ZX_RETURN_IF_ERROR(
      UploadIdentityConflict(row, spec.facts.kind, spec.facts.media_type, spec.facts.size));
  if (row.status == model::kResourceStatusFailed) {
    // The claim decides between requests retrying the same failed row. The row is then read
    // afresh, so the loser sees whether the winner has finished: ready is an answer, anything else
    // is an upload in progress.
    ZX_ASSIGN_OR_RETURN(bool claimed,
                        repository::ClaimFailedResourceUpload(*repo_, row.user_id, row.id));
    ZX_ASSIGN_OR_RETURN(row, OwnedResource(user_id, row.id));
    if (!claimed) {
      if (row.status == model::kResourceStatusReady) return ready(std::move(row));
      return Fail(UploadInProgressError());
    }
    slot.claimed_failed = true;
  } else if (row.status != model::kResourceStatusPending) {
    return Fail(UploadInProgressError());
  }
  slot.quota_identity = DeriveQuotaIdentity(row);
  std::string user(user_id);
  // `made` tells whether this call created the reservation. One that existed before is used but
  // never released here or by the undo.
  auto reservation = EnsureReservation(user_id, slot.quota_identity, [&] {
    return ReserveChunked(user, spec.facts.size, slot.quota_identity);
  });
  // Undoes this branch's effects and hands the error back for returning. It captures by reference,
  // so a claimed row is marked failed with the fields it has at that moment. The reservation is
  // tested first because this also runs when reserving failed.
  auto give_back = [&](const Error& why) -> Error {
    if (reservation && reservation->made && quota_)
      quota_->Release(user_id, reservation->day, spec.facts.size, slot.quota_identity);
    if (slot.claimed_failed) (void)PersistFailedResource(row, why);
    return why;
  };
  if (!reservation) return Fail(give_back(reservation.error()));
  auto body = OpenDerivedFile(spec.path);
  if (!body) return Fail(give_back(body.error()));
  // The bytes are about to be written locally, so a row that pointed to another provider drops its
  // remote location and gets a new object key. A local row keeps its key.
  if (row.provider != "local") {
    row.provider = "local";
    row.endpoint.clear();
    row.bucket.clear();
    row.storage_setting_id.clear();
    row.object_key = ObjectKey(user_id, kind, spec.facts.file_name, spec.facts.media_type, Now());
  }
  row.status = model::kResourceStatusPending;
  row.error.clear();
  row.width = spec.facts.width;
  row.height = spec.facts.height;
  row.duration_ms = spec.facts.duration_ms;
  row.updated_at = Now();
  if (auto written = WriteObject(row, spec.facts.file_name, body->get()); !written)
    return Fail(give_back(written.error()));
  row.e_tag.clear();
  (void)ProbeMediaMetadata(ctx, row);
  slot.held_quota = reservation->made;
  slot.day = reservation->day;
  slot.resource = std::move(row);
  return slot;
}

// All or nothing: each output is staged as a pending row with its object, then all are made ready
// in one transaction. The answer has one resource per spec in the same order, which both callers
// rely on to pair results with their files.
Result<std::vector<model::Resource>> Service::StoreDerivedBatch(
    const Context& ctx, std::string_view user_id, std::string_view raw_base_key,
    const std::vector<DerivedOutputSpec>& specs) {
  if (!repo_) return Fail(MissingResource());
  ZX_RETURN_IF_ERROR(ctx.Err());
  std::string base_key = Trim(raw_base_key);
  // Two identical requests store one after the other: the second finds
  // the first one's rows.
  std::optional<WriteLocks> batch;
  // Held until the return, undo included. Without a base key there is nothing to match a repeat
  // against, so such batches do not wait for each other.
  if (!base_key.empty())
    batch.emplace(
        AcquireWriteLocks({WriteLockKey(WriteSpace(), "derive-batch", user_id, base_key)}));
  std::vector<StagedDerivedSlot> slots;
  for (const DerivedOutputSpec& spec : specs) {
    // Looked at before each output, so a cancelled batch stops between files instead of writing
    // the rest.
    if (Status live = ctx.Err(); !live) {
      UndoStagedSlots(slots, live.error());
      return Fail(live.error());
    }
    if (spec.facts.size < 1) {
      AppError none = NewAppError(400, "请选择要上传的文件");
      UndoStagedSlots(slots, none);
      return Fail(none);
    }
    std::string upload_key = *NormalizedUploadKey(EnsureUploadIdentity({spec.identity}));
    auto slot = StageOneDerivedSlot(ctx, user_id, upload_key, spec);
    if (!slot) {
      UndoStagedSlots(slots, slot.error());
      if (IsDiskFullError(slot.error()))
        return Fail(DiskFull(
            mediatools::RedactDiagnosticText(slot.error().Text(), {data_dir_, spec.path})));
      return Fail(slot.error());
    }
    slots.push_back(std::move(*slot));
  }
  // The last look at the context: past this point the batch is made ready even if the time runs
  // out.
  if (Status live = ctx.Err(); !live) {
    UndoStagedSlots(slots, live.error());
    return Fail(live.error());
  }
  // Each staged slot is locked by both its upload key and its row id, and the keys of all slots
  // are collected so they can be taken in one call. Outputs that were already ready need no change
  // and no lock.
  std::vector<std::string> keys;
  std::vector<model::Resource*> promoted;
  for (auto& s : slots) {
    if (s.existing_ready) continue;
    keys.push_back(WriteLockKey(WriteSpace(), "upload", user_id, s.upload_key));
    keys.push_back(WriteLockKey(WriteSpace(), "resource", user_id, s.resource.id));
    promoted.push_back(&s.resource);
  }
  if (!promoted.empty()) {
    WriteLocks rows = AcquireWriteLocks(std::move(keys));
    TimePoint now = Now();
    for (auto* r : promoted) {
      r->status = model::kResourceStatusReady;
      r->error.clear();
      r->updated_at = now;
    }
    // One transaction for all rows, so a reader never finds some outputs of the batch ready and
    // others pending.
    Status saved = repo_->Transaction([&](const repository::Repository& tx) -> Status {
      for (auto* r : promoted) ZX_RETURN_IF_ERROR(repository::SaveResource(tx, r));
      return Ok();
    });
    if (!saved) {
      // The rows in memory were already marked ready; they are set back so that the undo works on
      // their true state.
      for (auto* r : promoted) r->status = model::kResourceStatusPending;
      rows.Release();
      UndoStagedSlots(slots, saved.error());
      return Fail(Error::WithIdentity(Error::New("保存资源就绪状态失败：" + saved.error().Text()),
                                      saved.error()));
    }
  }
  std::vector<model::Resource> out;
  for (auto& s : slots) {
    if (s.existing_ready) {
      out.push_back(std::move(*s.existing_ready));
      continue;
    }
    // Quota is committed only after the transaction has succeeded, and only for rows promoted
    // here; the ready ones found earlier skip this.
    CommitQuota(s.resource);
    AfterReady(s.resource);
    s.resource.public_url.clear();
    out.push_back(std::move(s.resource));
  }
  return out;
}

namespace {
// Removes the work folder whatever the outcome.
struct WorkFolder {
  // Empty until the folder exists, and then the destructor removes nothing.
  std::string path;
  ~WorkFolder() {
    // Selects the overload that reports through the code instead of throwing, as an exception must
    // not leave a destructor.
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};
}  // namespace

// Validates the request, extracts into a work folder and stores the pictures as one batch. The
// limit on times also applies when a preset is given, although the preset then replaces them.
Result<ExtractVideoFramesResult> Service::ExtractVideoFrames(const Context& ctx,
                                                             std::string_view user_id,
                                                             std::string_view resource_id,
                                                             std::string_view idempotency_key,
                                                             std::string_view raw_preset,
                                                             const std::vector<int64_t>& times) {
  ZX_RETURN_IF_ERROR(ctx.Err());
  std::string preset = Trim(raw_preset);
  if (preset.empty() && times.empty()) return Fail(NewAppError(400, "请选择要截取的时间点"));
  if (!preset.empty() && preset != "first" && preset != "last")
    return Fail(NewAppError(400, "不支持的截帧模式"));
  if (times.size() > kMaxDerivedFrames)
    return Fail(NewAppError(400, fmt::format("单次最多截取 {} 帧", kMaxDerivedFrames)));
  ZX_ASSIGN_OR_RETURN(VideoSource source, OpenLocalVideoSource(user_id, resource_id));
  // Kept apart from ctx so that MapVideoDeriveError can tell an ended request from derivation time
  // that ran out.
  Context derive = ctx.WithTimeout(kDeriveTimeLimit);
  // Declared after the source, so it is destroyed first: the folder goes while the video is still
  // open. It must outlive StoreDerivedBatch, which reads the frames from it.
  WorkFolder work;
  ZX_ASSIGN_OR_RETURN(work.path, MakeDeriveTempDir());
  std::vector<int64_t> asked = preset.empty() ? times : std::vector<int64_t>{};
  auto frames =
      mediatools::ExtractVideoFrames(derive, source.path, work.path, preset, asked, tools_);
  if (!frames) return Fail(MapVideoDeriveError(ctx, derive, frames.error()));
  std::string base = ScopedDeriveBaseKey(user_id, source.row, "frames",
                                         FrameRequestFingerprint(preset, asked), idempotency_key);
  std::vector<DerivedOutputSpec> specs;
  for (size_t i = 0; i < frames->frames.size(); ++i) {
    const auto& f = frames->frames[i];
    DerivedOutputSpec s;
    s.facts.kind = "image";
    s.facts.file_name = fmt::format("video-frame-{}ms.png", f.time_ms);
    s.facts.media_type = f.mime;
    s.facts.size = f.size;
    s.facts.width = f.width;
    s.facts.height = f.height;
    s.path = f.path;
    // The index keeps keys distinct even when two frames share a time: with base B, the second
    // frame at 2000 ms gets "B:frame:1:2000".
    if (!base.empty()) s.identity = fmt::format("{}:frame:{}:{}", base, i, f.time_ms);
    specs.push_back(std::move(s));
  }
  auto stored = StoreDerivedBatch(derive, user_id, base, specs);
  if (!stored) {
    // Mapped only when the request or the derivation has ended; any other storing failure already
    // carries its own answer and passes unchanged.
    if (!ctx.Err() || derive.Done()) return Fail(MapVideoDeriveError(ctx, derive, stored.error()));
    return Fail(stored.error());
  }
  ExtractVideoFramesResult out;
  for (size_t i = 0; i < stored->size(); ++i)
    out.frames.push_back({frames->frames[i].time_ms, std::move((*stored)[i])});
  out.failures = frames->failures;
  out.duration_ms = frames->duration_ms;
  return out;
}

// Follows the same path as ExtractVideoFrames, with two outputs that are stored together or not at
// all.
Result<SeparateVideoAudioResult> Service::SeparateVideoAudio(const Context& ctx,
                                                             std::string_view user_id,
                                                             std::string_view resource_id,
                                                             std::string_view idempotency_key) {
  ZX_RETURN_IF_ERROR(ctx.Err());
  ZX_ASSIGN_OR_RETURN(VideoSource source, OpenLocalVideoSource(user_id, resource_id));
  Context derive = ctx.WithTimeout(kDeriveTimeLimit);
  WorkFolder work;
  ZX_ASSIGN_OR_RETURN(work.path, MakeDeriveTempDir());
  auto media = mediatools::SeparateVideoAudio(derive, source.path, work.path, tools_);
  if (!media) return Fail(MapVideoDeriveError(ctx, derive, media.error()));
  std::string base =
      ScopedDeriveBaseKey(user_id, source.row, "separate-audio", "full", idempotency_key);
  // The suffix gives the two outputs different keys under one base. Without `picture` the width
  // and height stay unset, as for the audio.
  auto spec_of = [&](const mediatools::DerivedMediaFile& f, std::string kind,
                     std::string_view suffix, bool picture) {
    DerivedOutputSpec s;
    s.facts.kind = std::move(kind);
    s.facts.file_name = f.file_name;
    s.facts.media_type = f.mime;
    s.facts.size = f.size;
    if (picture) {
      s.facts.width = f.width;
      s.facts.height = f.height;
    }
    s.facts.duration_ms = f.duration_ms;
    s.path = f.path;
    if (!base.empty()) s.identity = base + std::string(suffix);
    return s;
  };
  // The order matters: the result below takes slot 0 as the audio and slot 1 as the muted video.
  std::vector<DerivedOutputSpec> specs = {
      spec_of(media->audio, "audio", ":audio", false),
      spec_of(media->muted_video, "video", ":muted-video", true)};
  auto stored = StoreDerivedBatch(derive, user_id, base, specs);
  if (!stored) {
    if (!ctx.Err() || derive.Done()) return Fail(MapVideoDeriveError(ctx, derive, stored.error()));
    return Fail(stored.error());
  }
  return SeparateVideoAudioResult{std::move((*stored)[0]), std::move((*stored)[1]),
                                  media->duration_ms};
}

}  // namespace zolvex::asset
