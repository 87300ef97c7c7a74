/*
 * Takes large files in numbered chunks and turns them into stored resources. A start opens a
 * session with a folder and, unless a row already exists, a quota reservation; puts write chunk
 * files there, and completion feeds them in order to the asset store. Cancelling, expiry and the
 * scan after a restart give back what an unfinished session held. Sessions live in a map under
 * session_mu_, and each has its own mutex for slow work. Under the map lock a session lock is
 * merely tried, and the map lock is not awaited while a session lock is held, which prevents a
 * deadlock.
 */
#include "library/resource/chunked_upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/kernel/app_error.h"
#include "base/kernel/files.h"
#include "base/kernel/text.h"
#include "library/asset/file_store.h"
#include "store/repository/core/repository.h"
#include "store/repository/resources/upload_quota.h"

namespace zolvex::resource {
namespace {

constexpr std::string_view kReady = model::kResourceStatusReady;
constexpr std::string_view kPending = model::kResourceStatusPending;
constexpr std::string_view kFailed = model::kResourceStatusFailed;
constexpr size_t kCopyBuffer = size_t{1} << 20;
// meta.json is a few hundred bytes; anything far larger is not ours.
constexpr size_t kMetaLimit = size_t{64} << 10;

AppError SessionGone() { return NewAppError(404, "上传会话不存在或已过期，请重新导入"); }
AppError UploadIncomplete() { return NewAppError(400, "上传文件不完整，请重新导入"); }

AppError SessionRecoveryFailed(Error cause) {
  AppError e = WrapAppError(503, "上传会话恢复失败，请稍后重试", std::move(cause));
  e.retryable = true;
  return e;
}

AppError AlreadyComplete() { return NewAppError(409, "上传已完成，文件已保存，无法取消"); }

AppError CompletionRunning() {
  AppError e = NewAppError(409, "上传正在完成，请稍候");
  e.retryable = true;
  return e;
}

void RemoveTree(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// A temporary file of a session folder: closed and removed unless kept.
struct SessionTempFile {
  int fd = -1;
  std::string path;
  bool keep = false;
  ~SessionTempFile() {
    if (fd >= 0) ::close(fd);
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
  // Clears fd before closing, so that a failed close is reported but the destructor does not close
  // the same number again, which by then may belong to another file.
  Status CloseFd() {
    int f = fd;
    fd = -1;
    if (::close(f) != 0) return Fail(Error::Errno("close " + path));
    return Ok();
  }
};

// write may take fewer bytes than asked, so the loop goes on from where it stopped: of 10 bytes
// with 4 taken, the next call gets data + 4 and n = 6. A call interrupted by a signal is repeated.
Status WriteFully(int fd, const char* data, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Errno("write " + path));
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return Ok();
}

// The session's chunks read in order as one body: what the store copies
// into the resource's file, without a joined copy of the chunks first.
// Every chunk is opened (never through a link) and checked to hold its
// expected size before the body is handed out.
class ChunkFilesBody final : public asset::Body {
 public:
  ChunkFilesBody() = default;
  ChunkFilesBody(const ChunkFilesBody&) = delete;
  ChunkFilesBody& operator=(const ChunkFilesBody&) = delete;
  ~ChunkFilesBody() override { Close(); }

  // False when the chunk is missing or of another size.
  bool Add(const std::string& path, int64_t size) {
    // The size and type are tested on the opened descriptor instead of the path, so they describe
    // the very file that Read will use. On success chunks_ owns the descriptor.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != size) {
      ::close(fd);
      return false;
    }
    chunks_.push_back({fd, size});
    return true;
  }

  // Fills `out` across chunk borders. With chunks of 5 and 3 bytes and room for 6, it takes 5 from
  // the first, moves on, takes 1 from the second and stands at index_ 1, offset_ 1. On success it
  // returns less than the room only when the last chunk is used up.
  Result<size_t> Read(std::span<char> out) override {
    size_t got = 0;
    while (got < out.size() && index_ < chunks_.size()) {
      const Chunk& c = chunks_[index_];
      size_t want = static_cast<size_t>(
          std::min<int64_t>(c.size - offset_, static_cast<int64_t>(out.size() - got)));
      // pread leaves the descriptor's own position alone; index_ and offset_ are the whole reading
      // state, which is why Rewind needs no seek and an interrupted call can be repeated at the
      // same offset.
      ssize_t n = want == 0 ? 0 : ::pread(c.fd, out.data() + got, want, offset_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(Error::Errno("read upload chunk"));
      if (n == 0 && want > 0) return Fail(UploadIncomplete());
      got += static_cast<size_t>(n);
      Advance(n);
    }
    return got;
  }

  Status Rewind() override {
    index_ = 0;
    offset_ = 0;
    return Ok();
  }

  // Copies what is left from the current position on, so it can follow a partial Read. The
  // position moves only after a full copy of the chunk; a shorter one fails the upload.
  Result<bool> CopyTo(int fd) override {
    for (; index_ < chunks_.size();) {
      const Chunk& c = chunks_[index_];
      int64_t left = c.size - offset_;
      int64_t at = offset_;
      ZX_ASSIGN_OR_RETURN(int64_t copied, asset::CopyFileBytes(c.fd, &at, fd, left));
      if (copied != left) return Fail(UploadIncomplete());
      Advance(copied);
    }
    return true;
  }

  void Close() override {
    for (Chunk& c : chunks_) {
      if (c.fd >= 0) ::close(c.fd);
      c.fd = -1;
    }
  }

 private:
  struct Chunk {
    int fd = -1;
    int64_t size = 0;
  };
  void Advance(int64_t n) {
    offset_ += n;
    if (index_ < chunks_.size() && offset_ == chunks_[index_].size) {
      ++index_;
      offset_ = 0;
    }
  }

  std::vector<Chunk> chunks_;
  size_t index_ = 0;
  int64_t offset_ = 0;
};

}  // namespace

// Tells a repeated start of the same upload from a key reused for another file. s.file_name was
// trimmed when stored, so trimming the request's side is enough; the kinds are compared in
// normalised form.
bool MatchesRequest(const ChunkedUploadSession& s, std::string_view file_name,
                    std::string_view kind, int64_t size, int width, int height,
                    int64_t duration_ms) {
  return Trim(file_name) == s.file_name &&
         asset::NormalizeKind(kind, "") == asset::NormalizeKind(s.kind, "") && size == s.size &&
         width == s.width && height == s.height && duration_ms == s.duration_ms;
}

Status ResourceMatchesRequest(const model::Resource* r, std::string_view kind, int64_t size,
                              int width, int height, int64_t duration_ms) {
  if (!r) return Ok();
  if (size != r->size || asset::NormalizeKind(kind, r->mime_type) != r->kind || width != r->width ||
      height != r->height || duration_ms != r->duration_ms)
    return Fail(asset::IdentityReused());
  return Ok();
}

ChunkedUploads::ChunkedUploads(asset::Service* service, Logger log)
    : service_(service), log_(log.WithComponent("upload")) {
  // No session of this process exists yet, so every session folder found now counts as left over.
  if (service_ && !service_->data_dir().empty()) AbandonStaleSessions();
}

TimePoint ChunkedUploads::Now() const { return service_->Now(); }

std::string ChunkedUploads::SessionRoot() const {
  if (!service_ || Trim(service_->data_dir()).empty()) return {};
  return (std::filesystem::path(service_->data_dir()) / kSessionRootName).string();
}

size_t ChunkedUploads::SessionCount() {
  std::lock_guard lock(session_mu_);
  return sessions_.size();
}

// ---- session folders and expiry ----

Result<std::string> ChunkedUploads::CreateSessionDir(std::string_view upload_id) const {
  std::string root = SessionRoot();
  if (root.empty() || Trim(upload_id).empty()) return Fail(SessionCannotBeCreated());
  ZX_RETURN_IF_ERROR(MakeDirs(root, 0750));
  std::string dir = (std::filesystem::path(root) / upload_id).string();
  ZX_RETURN_IF_ERROR(MakeDirs(dir, 0750));
  return dir;
}

// Wraps a resource that is already stored in a finished session, so a client repeating its start
// gets a session as usual and completion answers at once with the resource. It has no folder and
// no reservation, hence nothing to release on expiry. The caller holds session_mu_.
ChunkedUploads::SessionPtr ChunkedUploads::RememberCompletedLocked(std::string_view user_id,
                                                                   std::string_view identity,
                                                                   const model::Resource& ready,
                                                                   const Request& rq) {
  auto s = std::make_shared<ChunkedUploadSession>();
  s->id = NewUploadSessionID(*service_->clock_);
  s->user_id = std::string(user_id);
  s->identity = std::string(identity);
  s->file_name = rq.file_name;
  s->kind = rq.kind;
  s->size = rq.size;
  s->width = rq.width;
  s->height = rq.height;
  s->duration_ms = rq.duration_ms;
  s->chunk_count = std::max<int64_t>(1, ChunkCountFor(rq.size));
  s->created_at = Now();
  s->MarkComplete(ready);
  sessions_[s->id] = s;
  return s;
}

// Called with session_mu_ held. created_at is refreshed by each stored chunk, so the lifetime runs
// from the last activity, and an upload that keeps sending does not expire.
void ChunkedUploads::ExpireSessionsLocked(TimePoint now) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    SessionPtr s = it->second;
    if (!s) {
      it = sessions_.erase(it);
      continue;
    }
    // A session at work is never waited for here: the map lock is held.
    std::unique_lock lock(s->mu, std::try_to_lock);
    if (!lock.owns_lock() || now - s->created_at <= kSessionLifetime) {
      ++it;
      continue;
    }
    // A finished session has nothing left to release. For an unfinished one whose row lookup
    // fails, the session is kept: dropping it would lose track of what it reserved.
    if (!s->complete && !ReleaseAbandonedSessionHeld(*s)) {
      ++it;  // the next pass tries again
      continue;
    }
    s->DropFiles();
    // Tells a caller that already fetched this session from the map and waits for its lock that it
    // is gone; erasing alone would not reach that caller.
    s->removed = true;
    it = sessions_.erase(it);
  }
}

// The caller holds s.mu. The lookup comes first, so when it fails nothing has been released or
// deleted and the caller can try again.
Status ChunkedUploads::ReleaseAbandonedSessionHeld(ChunkedUploadSession& s) {
  ZX_ASSIGN_OR_RETURN(auto row, RowOfIdentity(s.user_id, s.identity));
  // A row of the identity carries the reservation from here on.
  if (!row && s.reserved && service_->quota_)
    service_->quota_->Release(s.user_id, s.day, s.size, s.identity);
  s.DropFiles();
  return Ok();
}

void ChunkedUploads::AbandonStaleSessions() {
  std::lock_guard lock(session_mu_);
  if (auto st = AbandonStaleSessionsLocked(); !st)
    log_.Warn("upload reservation recovery failed: " + st.error().Text());
}

Status ChunkedUploads::AbandonStaleSessionsLocked() {
  Status orphans = ReleaseOrphanReservationsLocked();
  Status folders = ReconcileSessionDirsLocked();
  if (!orphans) return orphans;
  return folders;
}

// ---- reservations and folders nothing accounts for ----

Status ChunkedUploads::ReleaseOrphanReservationsLocked() {
  if (!service_ || !service_->repo_) return Ok();
  ZX_ASSIGN_OR_RETURN(auto reservations, repository::ListUploadReservations(*service_->repo_));
  std::optional<Error> first;
  for (const auto& r : reservations) {
    // A session in the map still needs its reservation and settles it itself.
    if (LiveIdentityLocked(r.user_id, r.identity)) continue;
    auto row = RowOfIdentity(r.user_id, r.identity);
    if (!row) {
      if (!first) first = row.error();
      continue;
    }
    if (auto st = SettleOrphanReservation(*row, r); !st && !first) first = st.error();
  }
  if (first) return Fail(*first);
  return Ok();
}

// Decides by the row: none or a failed one returns the quota, a pending one leaves it, and any
// other status books the size as used. Entries with the unattributed day marker or without a
// positive size are passed over.
Status ChunkedUploads::SettleOrphanReservation(const std::optional<model::Resource>& row,
                                               const model::UserUploadReservation& r) {
  if (r.day == model::kUploadDayUnattributed || r.size <= 0) return Ok();
  if (!row || row->status == kFailed) return ReleaseWitness(r.user_id, r.day, r.identity, r.size);
  if (row->status == kPending) return Ok();  // the row settles it when it turns
  return CommitWitness(r.user_id, r.identity, r.size);
}

// The repository entry goes first. If clearing it fails, the quota is untouched and the same call
// can be made again.
Status ChunkedUploads::CommitWitness(std::string_view user_id, std::string_view identity,
                                     int64_t size) {
  if (service_->repo_)
    ZX_RETURN_IF_ERROR(repository::ClearUploadReservation(*service_->repo_, user_id, identity));
  if (service_->quota_) service_->quota_->Commit(user_id, size, identity);
  return Ok();
}

Status ChunkedUploads::ReleaseWitness(std::string_view user_id, std::string_view day,
                                      std::string_view identity, int64_t size) {
  if (service_->repo_)
    ZX_RETURN_IF_ERROR(
        repository::ReleaseIdentifiedDailyUpload(*service_->repo_, user_id, day, identity, size));
  if (service_->quota_) service_->quota_->Release(user_id, day, size, identity);
  return Ok();
}

// Removes folders that no session in the map owns, giving back their reservation where no row took
// it over. Runs at construction and during starts, with session_mu_ held; a start puts its folder
// into the map before letting go of that lock, so a half-made one is not taken for a leftover.
Status ChunkedUploads::ReconcileSessionDirsLocked() {
  std::string root = SessionRoot();
  if (root.empty()) return Ok();
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec), end;
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return Ok();
    return Fail(Error::FromErrno(ec.value(), "read " + root));
  }
  std::optional<Error> first;
  for (; it != end; it.increment(ec)) {
    // Judged by lstat: a link named like a session is not a session folder,
    // and nothing below is reached through one.
    std::error_code sec;
    if (!std::filesystem::is_directory(it->symlink_status(sec)) || sec) continue;
    std::string name = it->path().filename().string();
    if (sessions_.contains(name)) continue;
    std::string dir = it->path().string();
    std::string meta_path = (it->path() / kSessionMetaName).string();
    struct stat st;
    if (::lstat(meta_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto text = ReadFileLimited(meta_path, kMetaLimit);
    if (!text) continue;
    auto meta = DecodeChunkSessionMeta(*text);
    if (!meta || Trim(meta->user_id).empty() || Trim(meta->identity).empty()) continue;
    auto row = RowOfIdentity(meta->user_id, meta->identity);
    if (!row) {
      if (!first) first = row.error();
      continue;
    }
    if (!*row) {
      bool release = meta->reserved;
      // A start writes meta.json once before it reserves and again after, so reserved = false may
      // just mean that the process stopped between the two; the reservation records are asked
      // instead.
      if (!release) {
        auto held = ReservationHeld(meta->user_id, meta->identity);
        if (!held) {
          if (!first) first = held.error();
          continue;
        }
        release = *held;
      }
      if (release && service_->quota_)
        service_->quota_->Release(meta->user_id, meta->day, meta->size, meta->identity);
    }
    RemoveTree(dir);
  }
  if (ec) {
    if (!first) first = Error::FromErrno(ec.value(), "read " + root);
  }
  if (first) return Fail(*first);
  return Ok();
}

// A FileQuota is asked first, and the repository only if that says no. dynamic_cast gives null for
// another quota type or no quota at all, and then the repository decides alone.
Result<bool> ChunkedUploads::ReservationHeld(std::string_view user_id, std::string_view identity) {
  if (auto* local = dynamic_cast<asset::FileQuota*>(service_->quota_.get()))
    if (local->LocalReservationHeld(user_id, identity)) return true;
  ZX_ASSIGN_OR_RETURN(auto found, LookupReservation(user_id, identity));
  return found.has_value();
}

Result<std::optional<model::UserUploadReservation>> ChunkedUploads::LookupReservation(
    std::string_view user_id, std::string_view identity) const {
  if (!service_ || !service_->repo_) return std::optional<model::UserUploadReservation>();
  return repository::UploadReservation(*service_->repo_, user_id, identity);
}

// ---- start ----

bool ChunkedUploads::LiveIdentityLocked(std::string_view user_id, std::string_view identity) const {
  for (const auto& [id, s] : sessions_)
    if (s && s->user_id == user_id && s->identity == identity) return true;
  return false;
}

Result<std::optional<model::Resource>> ChunkedUploads::RowOfIdentity(
    std::string_view user_id, std::string_view identity) const {
  return service_->ResourceForUploadKey(user_id, std::string(identity));
}

// Everything after the argument tests runs under session_mu_, so two starts with the same key
// cannot both find no session: the second sees the one the first put in the map.
Result<ChunkedUploadSessionInfo> ChunkedUploads::StartChunkedUpload(std::string_view raw_user,
                                                                    const ChunkedUploadStart& in) {
  std::string user = Trim(raw_user);
  if (!service_ || !service_->repo_ || user.empty()) return Fail(asset::MissingResource());
  Request rq{Trim(in.file_name), in.kind, in.size, in.width, in.height, in.duration_ms};
  // Bytes, not characters: the name must fit the file systems it lands on.
  if (rq.file_name.empty() || rq.file_name.size() > 255)
    return Fail(NewAppError(400, "文件名不能为空且不能超过 255 个字符"));
  if (rq.size <= 0) return Fail(NewAppError(400, "文件大小必须大于 0"));

  std::lock_guard lock(session_mu_);
  ExpireSessionsLocked(Now());
  if (auto st = ReconcileSessionDirsLocked(); !st) return Fail(SessionRecoveryFailed(st.error()));

  std::optional<std::string> keyed = asset::NormalizedUploadKey({in.idempotency_key});
  if (keyed) {
    // With a key, a repeated start answers the session already in the map, provided the request is
    // the same; the same key with another size or name is refused.
    for (const auto& [id, s] : sessions_) {
      if (!s || s->user_id != user || s->identity != *keyed) continue;
      if (!MatchesRequest(*s, rq.file_name, rq.kind, rq.size, rq.width, rq.height, rq.duration_ms))
        return Fail(asset::IdentityReused());
      return s->Info();
    }
    ZX_ASSIGN_OR_RETURN(auto row, RowOfIdentity(user, *keyed));
    if (row) {
      ZX_RETURN_IF_ERROR(
          ResourceMatchesRequest(&*row, rq.kind, rq.size, rq.width, rq.height, rq.duration_ms));
      if (row->status == kReady) return RememberCompletedLocked(user, *keyed, *row, rq)->Info();
    }
  }

  // Read from what each session publishes, so a chunk being written or a
  // completion at work in one session never holds up every start.
  int open = 0;
  for (const auto& [id, s] : sessions_)
    if (s && s->user_id == user && !s->finished.load(std::memory_order_acquire)) ++open;
  // Tested after the key lookup, so repeating a start whose session is still in the map is not
  // refused for too many open uploads.
  if (open >= kMaxOpenSessions) return Fail(RateLimited("同时进行中的上传过多，请稍后重试"));

  auto s = std::make_shared<ChunkedUploadSession>();
  s->id = NewUploadSessionID(*service_->clock_);
  // Without a key the session's own id becomes the identity, which is how CompleteMissingSession
  // can find the resource later by upload id.
  s->identity = keyed ? *keyed : s->id;
  ZX_ASSIGN_OR_RETURN(auto existing, RowOfIdentity(user, s->identity));
  ZX_RETURN_IF_ERROR(ResourceMatchesRequest(existing ? &*existing : nullptr, rq.kind, rq.size,
                                            rq.width, rq.height, rq.duration_ms));
  ZX_ASSIGN_OR_RETURN(std::string dir, CreateSessionDir(s->id));
  s->user_id = user;
  s->file_name = rq.file_name;
  s->kind = rq.kind;
  s->size = rq.size;
  s->width = rq.width;
  s->height = rq.height;
  s->duration_ms = rq.duration_ms;
  s->chunk_count = ChunkCountFor(rq.size);
  s->dir = dir;
  s->created_at = Now();
  // Written before the reservation, so that a stop at any later point leaves a folder that names
  // the user and identity. Reserving first could leave a reservation no folder tells of.
  if (auto st = s->WriteMeta(); !st) {
    RemoveTree(dir);
    return Fail(st.error());
  }
  // With a row of the identity already there, the completion retries into
  // it and reserves then.
  if (!existing) {
    auto day = service_->ReserveChunked(user, rq.size, s->identity);
    if (!day) {
      RemoveTree(dir);
      return Fail(day.error());
    }
    s->day = *day;
    s->reserved = true;
    // Now with the day and reserved = true. If this fails, the reservation has to be handed back
    // here, since the session never enters the map and expiry would not see it.
    if (auto st = s->WriteMeta(); !st) {
      if (service_->quota_) service_->quota_->Release(user, s->day, rq.size, s->identity);
      RemoveTree(dir);
      return Fail(st.error());
    }
  }
  sessions_[s->id] = s;
  return s->Info();
}

// ---- chunks ----

std::pair<ChunkedUploads::SessionPtr, std::unique_lock<std::mutex>> ChunkedUploads::FindAndLock(
    std::string_view raw_user, std::string_view raw_id) {
  // The result is the session with its lock held, or a null pointer for an unknown, expired,
  // removed or foreign session; callers cannot tell these apart. In the pair the lock comes second
  // and is therefore destroyed first, while the session that owns the mutex is still alive.
  std::string user = Trim(raw_user), id = Trim(raw_id);
  SessionPtr s;
  {
    std::lock_guard lock(session_mu_);
    ExpireSessionsLocked(Now());
    auto it = sessions_.find(id);
    if (it == sessions_.end() || !it->second) return {};
    s = it->second;
  }
  if (s->user_id != user) return {};
  // The map lock is let go before waiting: a completion can hold this
  // session for as long as its store takes.
  std::unique_lock lock(s->mu);
  if (s->removed) return {};
  return {std::move(s), std::move(lock)};
}

Status ChunkedUploads::PutChunkedUpload(std::string_view user_id, std::string_view upload_id,
                                        int64_t index, asset::Body* body) {
  if (!service_) return Fail(SessionGone());
  auto [s, lock] = FindAndLock(user_id, upload_id);
  if (!s) return Fail(SessionGone());
  // A late chunk of a finished upload is accepted without being read, so a client that repeats a
  // put gets no error.
  if (s->complete) return Ok();
  if (s->completing) return Fail(CompletionRunning());
  if (s->dir.empty()) return Fail(SessionGone());
  ZX_RETURN_IF_ERROR(PublishChunk(*s, index, body));
  // The session's age is kept in memory. meta.json stays as the start
  // wrote and flushed it: the clean-up after a restart reads only who the
  // session was for and what it reserved, and flushing a fresh copy at
  // every put would also wait for the chunks the disk is still writing.
  s->created_at = Now();
  return Ok();
}

// Writes the chunk to a temporary file in the session folder and renames it into place once it has
// its full size, so ChunkPath never shows a partly received chunk; sending an index again replaces
// its file in one step. The destructor of tmp removes the file on each early return.
Status ChunkedUploads::PublishChunk(ChunkedUploadSession& s, int64_t index, asset::Body* body) {
  // 0 stands for an index outside the session's chunks. This must come before the narrowing to int
  // below.
  int64_t expected = ExpectedChunkSize(s.size, s.chunk_count, index);
  if (expected == 0) return Fail(NewAppError(400, "非法的分片序号"));
  int shown = static_cast<int>(index);
  ZX_ASSIGN_OR_RETURN(auto created,
                      CreateTempFile(s.dir, ".chunk-" + std::to_string(index) + "-*", 0600));
  SessionTempFile tmp{created.fd, created.path.string()};
  if (::fchmod(tmp.fd, 0600) != 0) return Fail(Error::Errno("chmod " + tmp.path));
  if (!body) return Fail(asset::UploadChunkIncomplete(shown));
  // Left uninitialised: every byte is read into before it is written, and
  // filling a fresh megabyte with zeros for each chunk costs as much as a
  // good part of its write.
  const size_t room = static_cast<size_t>(std::min<int64_t>(expected, kCopyBuffer));
  auto buf = std::make_unique_for_overwrite<char[]>(room);
  for (int64_t left = expected; left > 0;) {
    size_t ask = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(room)));
    auto n = body->Read(std::span<char>(buf.get(), ask));
    if (!n) {
      AppError e = asset::UploadChunkIncomplete(shown);
      e.cause = n.error();
      return Fail(e);
    }
    if (*n == 0) return Fail(asset::UploadChunkIncomplete(shown));
    ZX_RETURN_IF_ERROR(WriteFully(tmp.fd, buf.get(), *n, tmp.path));
    left -= static_cast<int64_t>(*n);
  }
  // One byte more tells a body that ends here from one that goes on.
  char extra = 0;
  if (auto n = body->Read(std::span<char>(&extra, 1)); n && *n > 0)
    return Fail(asset::UploadChunkTooLarge(shown));
  // Not flushed: a session never outlives its process (the next start
  // removes its folder), so only the stored file the chunks make needs to
  // reach the disk, and it is flushed once when the store writes it.
  ZX_RETURN_IF_ERROR(tmp.CloseFd());
  std::string target = s.ChunkPath(index);
  if (::rename(tmp.path.c_str(), target.c_str()) != 0)
    return Fail(Error::Errno("rename " + tmp.path + " to " + target));
  // The temporary name no longer belongs to tmp after the rename, so its destructor must not
  // unlink it.
  tmp.keep = true;
  return Ok();
}

// ---- cancel ----

Status ChunkedUploads::CancelChunkedUpload(std::string_view user_id, std::string_view upload_id) {
  if (!service_) return Fail(SessionGone());
  // Keeps the session alive past the block, so the lock inside is released on a mutex that still
  // exists, and lets the map entry be compared afterwards.
  SessionPtr gone;
  {
    auto [s, lock] = FindAndLock(user_id, upload_id);
    if (!s) return Fail(SessionGone());
    if (s->completing) return Fail(CompletionRunning());
    if (s->complete) return Fail(AlreadyComplete());
    ZX_RETURN_IF_ERROR(ReleaseAbandonedSessionHeld(*s));
    // Set while the session lock is held: between this block and the erase below, a call that
    // finds the session in the map sees removed and gives up.
    s->removed = true;
    gone = std::move(s);
  }
  // Taken out of the map only now: the map lock is never waited for while
  // a session's lock is held.
  std::lock_guard lock(session_mu_);
  if (auto it = sessions_.find(gone->id); it != sessions_.end() && it->second == gone) {
    sessions_.erase(it);
  }
  return Ok();
}

// ---- completion ----

Result<model::Resource> ChunkedUploads::CompleteChunkedUpload(std::string_view raw_user,
                                                              std::string_view raw_id) {
  if (!service_ || !service_->repo_) return Fail(asset::MissingResource());
  std::string user = Trim(raw_user), id = Trim(raw_id);
  auto [s, lock] = FindAndLock(user, id);
  if (!s) return CompleteMissingSession(user, id);
  if (s->complete) return *s->complete;
  s->completing = true;
  Outcome out = CompleteSessionWork(*s);
  if (out.resource && !out.error && out.resource->status == kReady) {
    s->MarkComplete(*out.resource);
    s->DropFiles();
    s->completing = false;
    return *out.resource;
  }
  // A failed completion keeps the session in the map, so the client can complete again with the
  // chunks it has sent. Having neither an error nor a ready resource is reported as incomplete.
  s->complete_err = out.error ? *out.error : Error(UploadIncomplete());
  s->completing = false;
  // The body already lies in the store; the next completion promotes it
  // and needs no chunks.
  if (out.resource && service_->ObjectPresent(*out.resource)) s->DropFiles();
  return Fail(*s->complete_err);
}

Result<model::Resource> ChunkedUploads::CompleteMissingSession(std::string_view user_id,
                                                               std::string_view upload_id) {
  // After a restart, or once the session has expired, the upload id may still be the identity of a
  // stored resource; that turns a repeated completion into a success.
  ZX_ASSIGN_OR_RETURN(auto ready, ReadyResourceByIdentity(user_id, upload_id));
  if (!ready) return Fail(SessionGone());
  ZX_RETURN_IF_ERROR(
      CommitWitness(user_id, repository::ResourceUploadIdentity(&*ready), ready->size));
  return std::move(*ready);
}

Result<std::optional<model::Resource>> ChunkedUploads::ReadyResourceByIdentity(
    std::string_view user_id, std::string_view identity) const {
  std::string trimmed = Trim(identity);
  if (trimmed.empty()) return std::optional<model::Resource>();
  ZX_ASSIGN_OR_RETURN(auto row, RowOfIdentity(user_id, trimmed));
  if (row && row->status == kReady) return row;
  return std::optional<model::Resource>();
}

// Tries the cheapest way first: a ready row is just settled, a row whose object is in the store is
// promoted without chunks, a row without an object is retried with the chunks, and with no row at
// all a new resource is stored. Chunks are opened only for the last two.
ChunkedUploads::Outcome ChunkedUploads::CompleteSessionWork(ChunkedUploadSession& s) {
  const std::string& user = s.user_id;
  const std::string& identity = s.identity;
  auto row = RowOfIdentity(user, identity);
  if (!row) return {std::nullopt, row.error()};
  if (*row && (*row)->status == kReady) {
    if (auto c = CommitWitness(user, identity, s.size); !c) return {std::nullopt, c.error()};
    return {std::move(*row), std::nullopt};
  }
  if (*row && service_->ObjectPresent(**row)) {
    // Taken out before the row is moved away below. The lambda copies user and identity too, since
    // capturing the references by value copies the strings.
    int64_t row_size = (*row)->size;
    auto reserve = [this, user, row_size, identity] {
      return service_->ReserveRetry(user, row_size, identity);
    };
    auto promoted = service_->PromoteReady(std::move(**row), reserve);
    if (promoted.resource && !promoted.error && promoted.resource->status == kReady) {
      // Even a promoted resource becomes a failure if its reservation cannot be settled; the next
      // attempt finds the row ready and settles it again.
      if (auto c = CommitWitness(user, identity, s.size); !c) promoted.error = c.error();
    }
    return {std::move(promoted.resource), std::move(promoted.error)};
  }

  auto body = OpenSessionBody(s);
  if (!body) return {std::nullopt, body.error()};

  if (*row) {
    const model::Resource& r = **row;
    auto retried = service_->RetryOwned(user, r.id, r.kind, r.mime_type, s.size, body->get());
    if (!retried) return {std::nullopt, retried.error()};
    if (retried->status == kReady && service_->quota_)
      service_->quota_->Commit(user, s.size, identity);
    return {std::move(*retried), std::nullopt};
  }
  asset::MediaFacts facts;
  facts.kind = s.kind;
  facts.file_name = s.file_name;
  // Detection gets the body to read from, hence the Rewind below; without it the stored file could
  // lack its first bytes.
  facts.media_type = asset::DetectUploadedMimeType(body->get(), s.file_name, "");
  facts.size = s.size;
  facts.width = s.width;
  facts.height = s.height;
  facts.duration_ms = s.duration_ms;
  if (auto rewound = (*body)->Rewind(); !rewound) return {std::nullopt, rewound.error()};
  asset::StoreOutcome stored = service_->Store(user, facts, body->get(), identity);
  service_->FinishQuota(user, s.day, s.size, stored.resource, stored.created, stored.error,
                        identity);
  // Once more, so the reservation is settled when the store answered a row
  // that was already there.
  if (stored.resource && !stored.error && stored.resource->status == kReady && service_->quota_)
    service_->quota_->Commit(user, s.size, identity);
  return {std::move(stored.resource), std::move(stored.error)};
}

Result<std::unique_ptr<asset::Body>> ChunkedUploads::OpenSessionBody(
    const ChunkedUploadSession& s) {
  if (!s.HasAllChunks()) return Fail(UploadIncomplete());
  auto body = std::make_unique<ChunkFilesBody>();
  int64_t total = 0;
  for (int64_t i = 0; i < s.chunk_count; ++i) {
    int64_t want = ExpectedChunkSize(s.size, s.chunk_count, i);
    if (!body->Add(s.ChunkPath(i), want)) return Fail(UploadIncomplete());
    total += want;
  }
  if (total != s.size) return Fail(UploadIncomplete());
  return std::unique_ptr<asset::Body>(std::move(body));
}

}  // namespace zolvex::resource
