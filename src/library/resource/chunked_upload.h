// Chunked uploads of large files: a start opens a session and reserves
// quota for the whole file, puts publish its 8 MiB chunks in any order and
// as often as needed, and a completion joins them into one body that the
// asset Service stores (or retries into the row already there).
//
// Uploads are idempotent by the client's idempotency key: a repeated start
// with the same key and file description resumes the live session or
// answers the finished resource, and a repeated completion answers the same
// resource. Sessions live in memory only; their folders and reservations
// are given back by the clean-up that runs when an instance is built over a
// data folder (after a restart) and by the expiry of idle sessions.
//
// One instance per workspace, beside its asset Service (which, with its
// repository, quota and clock, must outlive it).
//
// Threading: every method may be called from any thread. `session_mu_`
// guards the session map and the session folders; each session's own lock
// guards its fields and chunk files. Lock order: the map lock, then one
// session's lock, then the Service's write locks. Starts are serialised by
// the map lock; puts and completions hold it only to find their session,
// and never wait for a session's lock while holding it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/kernel/error.h"
#include "base/kernel/logger.h"
#include "library/asset/body.h"
#include "library/asset/file_quota.h"
#include "library/asset/service.h"
#include "library/resource/upload_session.h"
#include "store/model/resource_records.h"

namespace zolvex::resource {

// At most this many incomplete sessions per user at a time.
inline constexpr int kMaxOpenSessions = 32;

struct ChunkedUploadStart {
  std::string file_name;
  std::string kind;
  int64_t size = 0;
  int width = 0;
  int height = 0;
  int64_t duration_ms = 0;
  std::string idempotency_key;  // optional; blank for none
};

class ChunkedUploads {
 public:
  // Runs the start-up clean-up when the service has a data folder; its
  // failure goes to `log` ("upload reservation recovery failed: ...") and
  // the instance is usable anyway.
  explicit ChunkedUploads(asset::Service* service, Logger log = {});
  ChunkedUploads(const ChunkedUploads&) = delete;
  ChunkedUploads& operator=(const ChunkedUploads&) = delete;

  Result<ChunkedUploadSessionInfo> StartChunkedUpload(std::string_view user_id,
                                                      const ChunkedUploadStart& request);
  // Reads the chunk from body: exactly its expected size, and one byte more
  // at most to see that it ends there.
  Status PutChunkedUpload(std::string_view user_id, std::string_view upload_id, int64_t index,
                          asset::Body* body);
  Result<model::Resource> CompleteChunkedUpload(std::string_view user_id,
                                                std::string_view upload_id);
  // The user gave the upload up: its chunks and folder go at once and its
  // reservation is given back. 404 for a session that is not there (or
  // another user's), 409 while it completes or once it has.
  Status CancelChunkedUpload(std::string_view user_id, std::string_view upload_id);

  // data folder/"chunk-sessions", or "" without a data folder.
  std::string SessionRoot() const;
  // Live sessions in the map (for tests and diagnostics).
  size_t SessionCount();

 private:
  using SessionPtr = std::shared_ptr<ChunkedUploadSession>;
  struct Outcome {
    std::optional<model::Resource> resource;
    std::optional<Error> error;
  };
  struct Request {
    std::string file_name;  // trimmed
    std::string kind;
    int64_t size = 0;
    int width = 0;
    int height = 0;
    int64_t duration_ms = 0;
  };

  // Session folders and expiry.
  Result<std::string> CreateSessionDir(std::string_view upload_id) const;
  SessionPtr RememberCompletedLocked(std::string_view user_id, std::string_view identity,
                                     const model::Resource& ready, const Request& request);
  void ExpireSessionsLocked(TimePoint now);
  Status ReleaseAbandonedSessionHeld(ChunkedUploadSession& session);
  void AbandonStaleSessions();
  Status AbandonStaleSessionsLocked();

  // Reservations no live session or finished row accounts for.
  Status ReleaseOrphanReservationsLocked();
  Status SettleOrphanReservation(const std::optional<model::Resource>& row,
                                 const model::UserUploadReservation& reservation);
  Status CommitWitness(std::string_view user_id, std::string_view identity, int64_t size);
  Status ReleaseWitness(std::string_view user_id, std::string_view day, std::string_view identity,
                        int64_t size);
  Status ReconcileSessionDirsLocked();
  Result<bool> ReservationHeld(std::string_view user_id, std::string_view identity);
  Result<std::optional<model::UserUploadReservation>> LookupReservation(
      std::string_view user_id, std::string_view identity) const;

  // Start, put and completion steps.
  bool LiveIdentityLocked(std::string_view user_id, std::string_view identity) const;
  Result<std::optional<model::Resource>> RowOfIdentity(std::string_view user_id,
                                                       std::string_view identity) const;
  Status PublishChunk(ChunkedUploadSession& session, int64_t index, asset::Body* body);
  // The chunks in order as one body, each checked to be there whole.
  Result<std::unique_ptr<asset::Body>> OpenSessionBody(const ChunkedUploadSession& session);
  Outcome CompleteSessionWork(ChunkedUploadSession& session);
  Result<model::Resource> CompleteMissingSession(std::string_view user_id,
                                                 std::string_view upload_id);
  Result<std::optional<model::Resource>> ReadyResourceByIdentity(std::string_view user_id,
                                                                 std::string_view identity) const;
  // The map's session of this user and upload id, locked; none when it is
  // unknown, another user's, or was taken out while the caller waited.
  std::pair<SessionPtr, std::unique_lock<std::mutex>> FindAndLock(std::string_view user_id,
                                                                  std::string_view upload_id);

  TimePoint Now() const;

  asset::Service* service_;
  Logger log_;
  std::mutex session_mu_;
  std::map<std::string, SessionPtr> sessions_;  // guarded by session_mu_
};

// Whether a live session was started for the same file description.
bool MatchesRequest(const ChunkedUploadSession& session, std::string_view file_name,
                    std::string_view kind, int64_t size, int width, int height,
                    int64_t duration_ms);
// Ok for no row or one of the same description; the 409 "上传幂等标识已用于其他文件"
// otherwise. The file name is not compared.
Status ResourceMatchesRequest(const model::Resource* resource, std::string_view kind, int64_t size,
                              int width, int height, int64_t duration_ms);

}  // namespace zolvex::resource
