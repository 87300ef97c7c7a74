/*
 * Works out how an upload is cut into chunks, turns a session's description into JSON and back,
 * and tells from the session folder which chunks have arrived. ExpectedChunkSize decides both the
 * listing and HasAllChunks, so a partly written chunk counts in neither. Info takes the session
 * lock, while the other methods that touch guarded fields leave locking to the caller. Once
 * DropFiles has cleared the folder path, the folder methods do nothing or report nothing.
 */
#include "library/resource/upload_session.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "base/kernel/app_error.h"
#include "base/kernel/files.h"
#include "base/kernel/json.h"
#include "base/kernel/random.h"
#include "base/kernel/time_text.h"

namespace zolvex::resource {
namespace {

constexpr std::string_view kChunkPrefix = "chunk-";

// Size of a regular file reached without following a final link.
std::optional<int64_t> RegularFileSize(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

// The index of a "chunk-<index>" name written in canonical decimal.
std::optional<int64_t> ChunkIndexOf(std::string_view name) {
  if (!name.starts_with(kChunkPrefix)) return std::nullopt;
  std::string_view digits = name.substr(kChunkPrefix.size());
  // Refusing leading zeros gives each index a single file name: "chunk-1" counts and "chunk-01"
  // does not, so no index can be listed twice. A lone "0" is fine.
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  int64_t index = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  // Trailing characters, as in "chunk-5.tmp", leave end short of the last digit, and a number too
  // large for 64 bits sets ec.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return index;
}

}  // namespace

int64_t ChunkCountFor(int64_t size) {
  if (size <= 0) return 0;
  // Subtracting first rounds up without the overflow that adding kChunkSize - 1 to a huge size
  // could cause. 8388608 bytes give 1 chunk, 8388609 give 2.
  return (size - 1) / kChunkSize + 1;
}

int64_t ExpectedChunkSize(int64_t size, int64_t count, int64_t index) {
  if (index < 0 || index >= count) return 0;
  if (index < count - 1) return kChunkSize;
  // For 16777221 bytes in 3 chunks, index 2 gets 16777221 - 2 * 8388608 = 5. The floor of zero
  // matters when count is larger than the size needs, where the difference turns negative.
  return std::max<int64_t>(0, size - index * kChunkSize);
}

std::string EncodeChunkSessionMeta(const ChunkSessionMeta& m) {
  json::object o;
  o["id"] = m.id;
  o["userId"] = m.user_id;
  o["fileName"] = m.file_name;
  o["kind"] = m.kind;
  o["size"] = m.size;
  o["width"] = m.width;
  o["height"] = m.height;
  o["durationMs"] = m.duration_ms;
  o["identity"] = m.identity;
  o["day"] = m.day;
  o["reserved"] = m.reserved;
  o["chunkCount"] = m.chunk_count;
  o["createdAt"] = FormatRfc3339(m.created_at);
  return WriteJson(o);
}

Result<ChunkSessionMeta> DecodeChunkSessionMeta(std::string_view text) {
  ZX_ASSIGN_OR_RETURN(json::object o, ParseJsonObject(text));
  ChunkSessionMeta m;
  auto wrong = [](std::string_view key) {
    return Fail("chunk session description: \"" + std::string(key) + "\" has the wrong type");
  };
  // In this and the following blocks a missing or null key keeps the field's default and is no
  // error. A caller that depends on a field, such as the id, has to check it after decoding.
  for (auto [key, target] : {std::pair{"id", &m.id},
                             {"userId", &m.user_id},
                             {"fileName", &m.file_name},
                             {"kind", &m.kind},
                             {"identity", &m.identity},
                             {"day", &m.day}}) {
    const json::value* v = JsonFind(o, key);
    if (!v || v->is_null()) continue;
    if (!v->is_string()) return wrong(key);
    *target = std::string(v->as_string());
  }
  for (auto [key, target] : {std::pair{"size", &m.size},
                             {"durationMs", &m.duration_ms},
                             {"chunkCount", &m.chunk_count}}) {
    const json::value* v = JsonFind(o, key);
    if (!v || v->is_null()) continue;
    auto n = JsonInt(o, key);
    if (!n) return wrong(key);
    *target = *n;
  }
  for (auto [key, target] : {std::pair{"width", &m.width}, {"height", &m.height}}) {
    const json::value* v = JsonFind(o, key);
    if (!v || v->is_null()) continue;
    auto n = JsonInt(o, key);
    // The range is tested before the narrowing cast; otherwise 4294967936 would quietly become a
    // width of 640.
    if (!n || *n < INT32_MIN || *n > INT32_MAX) return wrong(key);
    *target = static_cast<int>(*n);
  }
  if (const json::value* v = JsonFind(o, "reserved"); v && !v->is_null()) {
    if (!v->is_bool()) return wrong("reserved");
    m.reserved = v->as_bool();
  }
  if (const json::value* v = JsonFind(o, "createdAt"); v && !v->is_null()) {
    if (!v->is_string()) return wrong("createdAt");
    // A string that is no valid time returns the parser's own error, not the wrong-type message.
    ZX_ASSIGN_OR_RETURN(m.created_at, ParseRfc3339(std::string_view(v->as_string())));
  }
  return m;
}

std::string NewUploadSessionID(const Clock& clock, const RandomSource& random) {
  uint8_t bytes[12];
  Status got = random ? random(bytes) : RandomBytes(bytes);
  // A failed source may have left the buffer partly unfilled, so none of its bytes are used.
  if (!got) return std::to_string(UnixNanos(clock.Now()));
  return HexEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

Error SessionCannotBeCreated() { return NewAppError(400, "上传会话无法创建"); }

Status WriteSessionFile(std::string_view folder, std::string_view name, std::string_view bytes) {
  // An empty folder joined with a name would give a path relative to the working directory, so
  // blank parts are refused before the path is built.
  if (folder.find_first_not_of(" \t\r\n") == std::string_view::npos ||
      name.find_first_not_of(" \t\r\n") == std::string_view::npos)
    return Fail(SessionCannotBeCreated());
  return WriteFileAtomic(std::filesystem::path(folder) / name, bytes,
                         AtomicWriteOptions{.mode = 0600, .sync = true});
}

std::string ChunkedUploadSession::ChunkPath(int64_t index) const {
  if (dir.empty()) return {};
  return (std::filesystem::path(dir) / (std::string(kChunkPrefix) + std::to_string(index)))
      .string();
}

// Reads dir without locking, so the caller holds mu. With a chunk count of zero, having a folder
// is enough.
bool ChunkedUploadSession::HasAllChunks() const {
  if (dir.empty()) return false;
  for (int64_t i = 0; i < chunk_count; ++i) {
    auto got = RegularFileSize(ChunkPath(i));
    if (!got || *got != ExpectedChunkSize(size, chunk_count, i)) return false;
  }
  return true;
}

ChunkedUploadSessionInfo ChunkedUploadSession::Info() {
  std::lock_guard lock(mu);
  return InfoLocked();
}

ChunkedUploadSessionInfo ChunkedUploadSession::InfoLocked() const {
  ChunkedUploadSessionInfo info;
  info.upload_id = id;
  info.chunk_count = chunk_count;
  // A completed session lists every index without looking at the disk, since its folder may
  // already be gone.
  if (complete) {
    info.received.reserve(static_cast<size_t>(chunk_count));
    for (int64_t i = 0; i < chunk_count; ++i) info.received.push_back(i);
    return info;
  }
  if (dir.empty()) return info;
  // The folder's own entries, not every index of the count: a client's
  // declared size must not decide how long a look at the folder takes.
  std::error_code ec;
  // If the folder cannot be opened, the error code form yields an empty range, and the session
  // reports no chunks instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    auto index = ChunkIndexOf(name);
    if (!index || *index >= chunk_count) continue;
    auto got = RegularFileSize(entry.path().string());
    if (got && *got == ExpectedChunkSize(size, chunk_count, *index))
      info.received.push_back(*index);
  }
  // Directory entries come in no particular order, but the list is promised ascending.
  std::sort(info.received.begin(), info.received.end());
  return info;
}

ChunkSessionMeta ChunkedUploadSession::Meta() const {
  // The values are matched by position, so their order must follow the struct. Swapping neighbours
  // of one type, such as width and height, would still compile.
  return ChunkSessionMeta{id,       user_id,     file_name,   kind,     size,
                          width,    height,      duration_ms, identity, day,
                          reserved, chunk_count, created_at};
}

Status ChunkedUploadSession::WriteMeta() const {
  if (dir.empty()) return Ok();
  return WriteSessionFile(dir, kSessionMetaName, EncodeChunkSessionMeta(Meta()));
}

void ChunkedUploadSession::DropFiles() {
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  // The path is cleared even if the removal failed, so the session never returns to a half-deleted
  // folder and a second call does nothing.
  dir.clear();
}

void ChunkedUploadSession::MarkComplete(model::Resource resource) {
  // The resource is stored before finished is published, so a thread that reads the flag with
  // acquire order also sees this write. An error from an earlier attempt is cleared, leaving one
  // outcome.
  complete = std::move(resource);
  complete_err.reset();
  finished.store(true, std::memory_order_release);
}

}  // namespace zolvex::resource
