// One chunked upload session: the record a start creates, its folder under
// "chunk-sessions" of the data folder, its description file "meta.json" and
// the chunk files "chunk-<index>" that puts publish there.
//
// A session is an in-memory record of ChunkedUploads; the folder and
// meta.json exist so that a crashed process can give back what a session
// held (reservations, disk) when the next one starts. Sessions are never
// resumed from disk.
//
// Threading: the fields marked "fixed" never change once the session is
// entered into the session map and may be read without a lock; the others
// are guarded by `mu`. `finished` is published with release order once
// `complete` is set, so a start can count open sessions without waiting
// for a chunk write or a completion that holds `mu`.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "store/model/resource_records.h"

namespace zolvex::resource {

inline constexpr int64_t kChunkSize = int64_t{8} << 20;
inline constexpr std::chrono::minutes kSessionLifetime{90};
inline constexpr std::string_view kSessionRootName = "chunk-sessions";
inline constexpr std::string_view kSessionMetaName = "meta.json";

// The size divided by the chunk size, rounded up (0 for no bytes).
int64_t ChunkCountFor(int64_t size);
// The chunk size, the rest for the last chunk, 0 outside 0..count-1.
int64_t ExpectedChunkSize(int64_t size, int64_t count, int64_t index);

// What a client sees of a session.
struct ChunkedUploadSessionInfo {
  std::string upload_id;
  int64_t chunk_size = kChunkSize;
  int64_t chunk_count = 0;
  std::vector<int64_t> received;  // ascending
};

// The description file of a session folder; keys in this order.
struct ChunkSessionMeta {
  std::string id;
  std::string user_id;
  std::string file_name;
  std::string kind;
  int64_t size = 0;
  int width = 0;
  int height = 0;
  int64_t duration_ms = 0;
  std::string identity;
  std::string day;
  bool reserved = false;
  int64_t chunk_count = 0;
  TimePoint created_at{};
};
std::string EncodeChunkSessionMeta(const ChunkSessionMeta& meta);
// Refuses what is not a JSON object or holds a known key of the wrong type.
Result<ChunkSessionMeta> DecodeChunkSessionMeta(std::string_view text);

// 24 lower-case hexadecimal characters from 12 random bytes; the clock's
// Unix time in nanoseconds as decimal digits when the source fails.
using RandomSource = std::function<Status(std::span<uint8_t>)>;
std::string NewUploadSessionID(const Clock& clock, const RandomSource& random = {});

// The session-file write: blank folder or name is the 400 "上传会话无法创建";
// otherwise the kernel's atomic write with mode 0600 and folder flush.
Status WriteSessionFile(std::string_view folder, std::string_view name, std::string_view bytes);
// The 400 refusal of a session folder or file that cannot be made.
Error SessionCannotBeCreated();

struct ChunkedUploadSession {
  std::mutex mu;

  // Fixed.
  std::string id;
  std::string user_id;
  std::string file_name;
  std::string kind;
  int64_t size = 0;
  int width = 0;
  int height = 0;
  int64_t duration_ms = 0;
  std::string identity;
  std::string day;
  bool reserved = false;
  int64_t chunk_count = 0;

  // Guarded by mu.
  std::string dir;  // empty once dropped, and for a remembered completion
  TimePoint created_at{};
  bool completing = false;
  std::optional<model::Resource> complete;
  std::optional<Error> complete_err;
  // Set by expiry when it takes the session out of the map: a caller that
  // found the session before then treats it as gone.
  bool removed = false;

  std::atomic<bool> finished{false};

  // Path of "chunk-<index>" in the folder ("" without a folder).
  std::string ChunkPath(int64_t index) const;
  // Every chunk present as a regular file of its expected size.
  bool HasAllChunks() const;
  // Takes mu.
  ChunkedUploadSessionInfo Info();
  // Under mu: the view without taking the lock again.
  ChunkedUploadSessionInfo InfoLocked() const;
  ChunkSessionMeta Meta() const;
  // Writes meta.json; nothing without a folder.
  Status WriteMeta() const;
  // Removes the folder with everything in it (errors ignored), clears dir.
  void DropFiles();
  // Records a ready resource and publishes `finished`.
  void MarkComplete(model::Resource resource);
};

}  // namespace zolvex::resource
