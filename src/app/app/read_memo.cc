/*
 * Keeps read results in memory, each beside the stamp of the file state it came from. A caller
 * takes a stamp with StampOf, looks a value up under it and, on a miss, keeps what it then reads
 * under that same stamp. Lookups compare the whole stamp, so an outdated entry may stay in its map
 * but is not handed out. One mutex guards the three maps and the byte count.
 */
#include "app/app/read_memo.h"

#include "store/sqldb/db.h"

namespace zolvex::app {

std::optional<ReadMemo::Stamp> ReadMemo::StampOf(const repository::Repository& reader) {
  if (!reader.valid()) return std::nullopt;
  // Only a transaction of its own pins one state of the file for every
  // read of the call; a savepoint's outer transaction may have written.
  sqldb::Tx* tx = reader.conn().AsTx();
  if (tx == nullptr || tx->is_savepoint() || !tx->open()) return std::nullopt;
  auto session = tx->Acquire();
  if (!session) return std::nullopt;
  Stamp stamp;
  stamp.connection = session->OpenSerial();
  // Zero is also the value of a Stamp nobody filled in, so it cannot name a connection.
  if (stamp.connection == 0) return std::nullopt;
  // data_version does not move for a connection's own commits; the rows
  // it changed itself are counted apart (a read connection changes none).
  stamp.own_changes = session->TotalChanges();
  // A read snapshot read the counter as it began, in the same read
  // transaction.
  if (std::optional<int64_t> version = tx->snapshot_data_version()) {
    stamp.data_version = *version;
    return stamp;
  }
  auto st = session->Prepare("PRAGMA data_version");
  if (!st) return std::nullopt;
  auto row = st->Step();
  // A failed step, no row and a NULL value all end without a stamp.
  if (!row || !*row || st->IsNull(0)) return std::nullopt;
  stamp.data_version = st->Int64(0);
  return stamp;
}

// Connection 7, user "u1" and id "t1" give "7", "u1" and "t1" joined by NUL bytes; without them
// "u1" + "1t" and "u11" + "t" would collide. The data version is left out, so a newer read
// replaces the older one.
std::string ReadMemo::Key(const Stamp& stamp, std::string_view user_id, std::string_view id) {
  std::string key = std::to_string(stamp.connection);
  key += '\0';
  key += user_id;
  key += '\0';
  key += id;
  return key;
}

std::optional<model::Task> ReadMemo::TaskState(const Stamp& stamp, std::string_view user_id,
                                               std::string_view task_id) const {
  const std::string key = Key(stamp, user_id, task_id);
  std::lock_guard lock(mu_);
  auto it = tasks_.find(key);
  if (it == tasks_.end() || !it->second.Matches(stamp)) return std::nullopt;
  return it->second.value;
}

void ReadMemo::KeepTaskState(const Stamp& stamp, std::string_view user_id, std::string_view task_id,
                             model::Task state) {
  std::string key = Key(stamp, user_id, task_id);
  std::lock_guard lock(mu_);
  // With 512 tasks kept, a new key empties the map first, while a key already there is just
  // overwritten.
  if (tasks_.size() >= kMostReads && !tasks_.contains(key)) tasks_.clear();
  tasks_.insert_or_assign(std::move(key), Kept<model::Task>{stamp, std::move(state)});
}

std::optional<std::string> ReadMemo::Text(const Texts& texts, const Stamp& stamp,
                                          std::string_view user_id, std::string_view id) const {
  const std::string key = Key(stamp, user_id, id);
  std::lock_guard lock(mu_);
  auto it = texts.find(key);
  if (it == texts.end() || !it->second.Matches(stamp)) return std::nullopt;
  return it->second.value;
}

// `texts` must be `canvases_` or `client_canvases_`, since `canvas_bytes_` counts exactly those
// two.
void ReadMemo::KeepText(Texts& texts, const Stamp& stamp, std::string_view user_id,
                        std::string_view id, std::string text) {
  if (text.size() > kLargestCanvas) return;
  std::string key = Key(stamp, user_id, id);
  std::lock_guard lock(mu_);
  // The old text leaves the map and the count before the limits are tested, so a replacement is
  // not counted twice.
  if (auto it = texts.find(key); it != texts.end()) {
    canvas_bytes_ -= it->second.value.size();
    texts.erase(it);
  }
  // Both maps share these limits. Sixteen texts of 256 KiB fill the 4 MiB exactly; a seventeenth
  // clears both maps and is then kept alone.
  if (canvases_.size() + client_canvases_.size() >= kMostReads ||
      canvas_bytes_ + text.size() > kMostCanvasBytes) {
    canvases_.clear();
    client_canvases_.clear();
    canvas_bytes_ = 0;
  }
  // Counted before the move below, after which `text` no longer has a dependable size.
  canvas_bytes_ += text.size();
  texts.emplace(std::move(key), Kept<std::string>{stamp, std::move(text)});
}

std::optional<std::string> ReadMemo::Canvas(const Stamp& stamp, std::string_view user_id,
                                            std::string_view zadavu_id) const {
  return Text(canvases_, stamp, user_id, zadavu_id);
}

void ReadMemo::KeepCanvas(const Stamp& stamp, std::string_view user_id, std::string_view zadavu_id,
                          std::string text) {
  KeepText(canvases_, stamp, user_id, zadavu_id, std::move(text));
}

std::optional<std::string> ReadMemo::ClientCanvas(const Stamp& stamp, std::string_view user_id,
                                                  std::string_view zadavu_id) const {
  return Text(client_canvases_, stamp, user_id, zadavu_id);
}

void ReadMemo::KeepClientCanvas(const Stamp& stamp, std::string_view user_id,
                                std::string_view zadavu_id, std::string text) {
  KeepText(client_canvases_, stamp, user_id, zadavu_id, std::move(text));
}

}  // namespace zolvex::app
