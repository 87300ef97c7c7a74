/*
 * Loads assistant turns, imports them from legacy JSON files and binds them to sessions and native
 * sources. Reads ask the store first and fall back to the turn's file, whose content is then
 * inserted as a row so that later reads find it in the store. Changes to a bound column run inside
 * Locked, where the user's row is read, checked and written in one transaction. Loading a turn
 * does not check its owner: the methods that take a user id compare it themselves and answer a
 * foreign turn as not found.
 */
#include "agents/assistantturns/ledger.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>

#include "agents/assistantturns/error.h"
#include "agents/assistantturns/json_members.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "base/kernel/utf8.h"
#include "store/repository/canvas/canvas_store.h"
#include "store/repository/core/repository.h"
#include "store/sqldb/query.h"
#include "workbench/canvas/service.h"

namespace zolvex::assistantturns {
namespace {

// A legacy turn file larger than this is not read.
constexpr size_t kLegacyFileLimit = 256u << 20;

// The same reason serves for a missing turn, another user's turn, an undone one and a wrong
// session, so the caller cannot tell these apart.
Error NotFound(std::string message = "轮次不存在") {
  return Error{"turn_not_found", std::move(message)};
}

Error Ownership(std::string message) { return Error{"turn_file_ownership", std::move(message)}; }

// A blank state counts as settled. Any other value is returned as stored, without trimming.
std::string StateOrSettled(std::string_view state) {
  return TrimSpace(state).empty() ? std::string(model::kTurnStateSettled) : std::string(state);
}

Result<std::vector<std::string>> DecodeSources(std::string_view text) {
  std::vector<std::string> out;
  auto parsed = ParseJson(text);
  // The parse error exists only when parsing failed; valid JSON that is not an array has no cause
  // to pass on.
  if (!parsed || !parsed->is_array()) return Fail(CorruptTurn(parsed ? nullptr : &parsed.error()));
  for (const json::value& v : parsed->get_array()) {
    if (!v.is_string()) return Fail(CorruptTurn());
    out.emplace_back(v.get_string());
  }
  return out;
}

// Matches turn and user together, so a row that is gone or has changed owner updates nothing and
// becomes "turn_not_found". The column name goes into the query as given; callers pass fixed
// names.
Status SetTurnColumn(const repository::Repository& tx, const model::AssistantTurn& row,
                     std::string column, std::string value) {
  auto changed = sqldb::Query<model::AssistantTurn>()
                     .Where(sqldb::Eq("turn_id", row.turn_id))
                     .Where(sqldb::Eq("user_id", row.user_id))
                     .Set(std::move(column), std::move(value))
                     .Set("updated_at", FormatDbTime(tx.Now()))
                     .Update(tx.conn());
  if (!changed) return Fail(changed.error());
  if (*changed != 1) return Fail(NotFound());
  return Ok();
}

// The user's row of the turn inside the transaction; "turn_not_found"
// when there is none.
Result<model::AssistantTurn> UserRow(const Store& store, const repository::Repository& tx,
                                     const std::string& user_id, const std::string& turn_id) {
  const std::string id = NormalizeTurnID(turn_id);
  if (id.empty()) return Fail(NotFound());
  auto row = store.Get(&tx, id);
  if (!row) {
    if (row.error().Is(repository::kErrNotFound)) return Fail(NotFound());
    return Fail(row.error());
  }
  // Another user's turn gets the same answer as a missing one, so its existence is not revealed.
  if (row->user_id != user_id) return Fail(NotFound());
  return row;
}

// The legacy file's bytes, opened beneath the folder without following a
// link; only a regular file of this user is read.
Result<std::string> ReadConfined(const std::filesystem::path& dir, const std::string& name) {
  // This handle only anchors the lookup below; nothing is read through it.
  const int root = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return Fail(zolvex::Error::Errno("open " + dir.string()));
  struct open_how how = {};
  how.flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
  // O_NOFOLLOW covers just the last part of a path. These flags refuse links in every part and any
  // path that leads out of the folder.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  const int fd = static_cast<int>(::syscall(SYS_openat2, root, name.c_str(), &how, sizeof how));
  // Saved before close, which may overwrite errno. IsMissing depends on ENOENT getting through to
  // tell an absent file from a failed read.
  const int open_errno = errno;
  ::close(root);
  if (fd < 0) return Fail(zolvex::Error::FromErrno(open_errno, "open legacy turn file " + name));
  struct stat st {};
  // Checks the opened descriptor, not the path, so the file that was checked is the file that is
  // read. A file of exactly the limit, 268435456 bytes, is still accepted.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      static_cast<uint64_t>(st.st_size) > kLegacyFileLimit) {
    ::close(fd);
    return Fail(CorruptTurn());
  }
  std::string out;
  out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  // A read may return fewer bytes than asked, so it goes on from `got`, and an interrupted read is
  // repeated. If the file has shrunk since fstat, the buffer is cut to what arrived.
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

}  // namespace

// Accepts one spelling only: upper-case hex, a missing prefix or surrounding spaces are refused.
bool IsDurableSessionID(std::string_view id) {
  constexpr std::string_view kPrefix = "durable:";
  if (!id.starts_with(kPrefix)) return false;
  std::string_view u = id.substr(kPrefix.size());
  if (u.size() != 36) return false;
  for (size_t i = 0; i < u.size(); ++i) {
    // Dash positions of the 8-4-4-4-12 form: 8, then 8+1+4 = 13, 18 and 23. The length check above
    // keeps every index in range.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = u[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Status RequireActor(std::string_view user_id, std::string_view zadavu_id) {
  if (TrimSpace(user_id).empty() || TrimSpace(zadavu_id).empty()) {
    return Fail(Error{"turn_identity_required", "助手回合需要用户和画布身份"});
  }
  return Ok();
}

// Absence has two forms: ENOENT from the legacy file, also used when no file path can be formed,
// and kErrNotFound from the store.
bool IsMissing(const zolvex::Error& e) {
  return e.HasErrno(ENOENT) || e.Is(repository::kErrNotFound);
}

Service::Service(ServiceOptions options) : o_(std::move(options)) {
  // From here on the clock is never null, so the methods use it without a check.
  if (o_.clock == nullptr) o_.clock = &RealClock();
}

// Copies the options and swaps the store, and the canvas service if there is one, for versions
// bound to `tx`. What the returned Service reads and writes joins the caller's transaction, so use
// it only while that is open.
Service Service::InTx(const repository::Repository& tx) const {
  ServiceOptions o = o_;
  o.store = std::shared_ptr<Store>(NewRepositoryStore(tx));
  if (o_.zadavu) o.zadavu = std::make_shared<const canvas::Service>(o_.zadavu->WithRepository(tx));
  return Service(std::move(o));
}

// The immediate transaction takes the write lock at its start, so what `fn` reads through `tx`
// cannot be changed by another writer before it writes. A missing store gives a plain error, not a
// ledger refusal.
Status Service::Locked(const std::function<Status(const repository::Repository& tx)>& fn) const {
  if (!o_.store || !o_.store->Available()) return Fail("助手回合存储不可用");
  return o_.store->DB().ImmediateTransaction(fn);
}

Status Service::BindDurableSession(const std::string& user_id, const std::string& turn_id,
                                   const std::string& session_id, bool allow_settled) const {
  if (!IsDurableSessionID(session_id)) return Fail(NotFound());
  return Locked([&](const repository::Repository& tx) -> Status {
    ZX_ASSIGN_OR_RETURN(model::AssistantTurn row, UserRow(*o_.store, tx, user_id, turn_id));
    // Tested before the state, so repeating a binding succeeds even if the turn has since been
    // settled or undone. A turn bound to another session is never moved.
    if (row.durable_session_id == session_id) return Ok();
    if (!row.durable_session_id.empty()) {
      return Fail(Error{"session_binding_conflict", "对话不能转移到其他会话"});
    }
    const std::string state = StateOrSettled(row.state);
    // An open turn can be bound, a settled one only with allow_settled, an undone one not at all.
    // A blank state counts as settled: without allow_settled it ends in "turn_not_found".
    const bool bindable = !row.undone && (state == model::kTurnStateOpen ||
                                          (state == model::kTurnStateSettled && allow_settled));
    if (!bindable) return Fail(NotFound());
    return SetTurnColumn(tx, row, "durable_session_id", session_id);
  });
}

// Derives what a session may read from the governing turn; the reading turn only has to qualify.
// Both must belong to the user and the session and not be undone. The reading turn must be open,
// and the governing turn must be settled unless it is the same turn.
Result<Scope> Service::NativeHistoryScope(const std::string& user_id,
                                          const std::string& reading_turn_id,
                                          const std::string& governing_turn_id,
                                          const std::string& session_id) const {
  ZX_ASSIGN_OR_RETURN(Record reading, LoadTurn(nullptr, reading_turn_id));
  ZX_ASSIGN_OR_RETURN(Record governing, LoadTurn(nullptr, governing_turn_id));
  // Compares the ids of the loaded records, so two spellings that lead to one turn count as the
  // same turn.
  const bool same_turn = reading.turn_id == governing.turn_id;
  const bool ok = !user_id.empty() && !session_id.empty() && reading.user_id == user_id &&
                  governing.user_id == user_id && reading.durable_session_id == session_id &&
                  governing.durable_session_id == session_id && !reading.undone &&
                  !governing.undone && StateOrSettled(reading.state) == model::kTurnStateOpen &&
                  (same_turn || StateOrSettled(governing.state) == model::kTurnStateSettled);
  if (!ok) return Fail(NotFound());
  Scope s;
  s.permission_mode = governing.permission_mode.empty() ? std::string(model::kPermissionModeCanvas)
                                                        : governing.permission_mode;
  s.zadavu_id = governing.zadavu_id;
  // Referenced and associated assets become one list, and UniqueSorted drops an asset that is in
  // both.
  std::vector<std::string> assets = governing.referenced_asset_ids;
  assets.insert(assets.end(), governing.associated_asset_ids.begin(),
                governing.associated_asset_ids.end());
  s.asset_ids = UniqueSorted(assets);
  s.zadavu_ids = governing.referenced_zadavu_ids;
  return s;
}

Status Service::RegisterNativeSource(const std::string& user_id, const std::string& turn_id,
                                     const std::string& session_id,
                                     const std::string& source) const {
  return Locked([&](const repository::Repository& tx) -> Status {
    ZX_ASSIGN_OR_RETURN(model::AssistantTurn row, UserRow(*o_.store, tx, user_id, turn_id));
    // The empty session id needs its own test: an unbound turn has an empty session too, and the
    // two would compare equal.
    if (row.durable_session_id != session_id || session_id.empty() || row.undone) {
      return Fail(NotFound());
    }
    std::vector<std::string> sources;
    // A blank column means that no source has been registered yet; it is not a corrupt list.
    if (!TrimSpace(row.durable_native_sources).empty()) {
      ZX_ASSIGN_OR_RETURN(sources, DecodeSources(row.durable_native_sources));
    }
    // Comes before the limit, so registering a known source again succeeds even when the list is
    // full. A new source is then refused, and no old one is dropped for it.
    if (std::find(sources.begin(), sources.end(), source) != sources.end()) return Ok();
    if (sources.size() >= kNativeSourceLimit) return Fail(NotFound());
    sources.push_back(source);
    json::array a;
    for (const std::string& s : sources) a.emplace_back(json::string(s));
    // Writes the whole array back. Only because the read above runs in the same immediate
    // transaction can two registrations not lose each other's source.
    return SetTurnColumn(tx, row, "durable_native_sources", WriteJson(a));
  });
}

// Answers false for every failure too, such as a turn that cannot be loaded or a corrupt source
// list, so false does not prove that the source was never registered.
bool Service::HasNativeSource(const std::string& user_id, const std::string& turn_id,
                              const std::string& session_id, const std::string& source) const {
  auto turn = LoadTurn(nullptr, turn_id);
  if (!turn || turn->user_id != user_id || session_id.empty() ||
      turn->durable_session_id != session_id || turn->undone ||
      TrimSpace(turn->durable_native_sources).empty()) {
    return false;
  }
  auto sources = DecodeSources(turn->durable_native_sources);
  return sources && std::find(sources->begin(), sources->end(), source) != sources->end();
}

Status Service::DeclareDocumentChanges(const repository::Repository& tx,
                                       std::optional<Change>& change, const Record& record) const {
  // The qualified name picks the free function, which this method would otherwise hide. The
  // callback fetches a canvas's JSON through `tx` and for the record's user, so it sees the
  // transaction's own writes.
  return assistantturns::DeclareDocumentChanges(
      change, record, [&](const std::string& zadavu_id) -> Result<std::string> {
        ZX_ASSIGN_OR_RETURN(model::ZadavuProject canvas,
                            repository::ZadavuProjectForUser(tx, record.user_id, zadavu_id));
        return std::move(canvas.payload_json);
      });
}

Result<Record> Service::LoadTurnWith(const repository::Repository* tx, const std::string& turn_id,
                                     StoreRead read) const {
  const std::string id = NormalizeTurnID(turn_id);
  if (id.empty()) return Fail(NotFound("轮次标识无效"));
  if (o_.store && o_.store->Available()) {
    // `read` is a pointer to a Store method, Get or Head, and is the only difference between
    // LoadTurn and LoadTurnHead.
    auto row = ((*o_.store).*read)(tx, id);
    if (row) return RecordFromModel(&*row);
    // Only a missing row leads to the legacy file. Any other store error is returned, so a failing
    // store is not mistaken for a turn that was never imported.
    if (!row.error().Is(repository::kErrNotFound)) return Fail(row.error());
  }
  return ImportLegacyIfMissing(tx, id);
}

Result<Record> Service::LoadTurn(const repository::Repository* tx,
                                 const std::string& turn_id) const {
  return LoadTurnWith(tx, turn_id, &Store::Get);
}

Result<Record> Service::LoadTurnHead(const repository::Repository* tx,
                                     const std::string& turn_id) const {
  return LoadTurnWith(tx, turn_id, &Store::Head);
}

// Empty for an unusable id or when no folder is set; ReadLegacyFile turns that into ENOENT, so it
// counts as an absent file.
std::filesystem::path Service::LegacyPath(std::string_view turn_id) const {
  const std::string id = NormalizeTurnID(turn_id);
  if (id.empty() || o_.json_dir.empty()) return {};
  return o_.json_dir / (id + ".json");
}

Result<Record> Service::ReadLegacyFile(std::string_view turn_id) const {
  const std::filesystem::path path = LegacyPath(turn_id);
  if (path.empty()) return Fail(zolvex::Error::FromErrno(ENOENT, "legacy turn file"));
  const std::string id = NormalizeTurnID(turn_id);
  ZX_ASSIGN_OR_RETURN(std::string bytes, ReadConfined(o_.json_dir, id + ".json"));
  auto parsed = ParseJson(bytes);
  if (!parsed || !parsed->is_object()) return Fail(CorruptTurn(parsed ? nullptr : &parsed.error()));
  const json::object& o = parsed->get_object();
  Record r;
  std::string file_turn, created_at;
  bool undone = false;
  const json::value* undone_v = o.if_contains("undone");
  if (undone_v != nullptr && !undone_v->is_null()) {
    if (!undone_v->is_bool()) return Fail(CorruptTurn());
    undone = undone_v->get_bool();
  }
  // Absent or null members keep the record's defaults, while one of the wrong type makes the whole
  // file corrupt. Missing user and canvas ids pass here and are refused further down.
  if (!members::Text(o, "turnId", file_turn) || !members::Text(o, "userId", r.user_id) ||
      !members::Text(o, "zadavuId", r.zadavu_id) || !members::Text(o, "createdAt", created_at) ||
      !members::Text(o, "state", r.state) ||
      !members::Int(o, "revisionBefore", r.revision_before) ||
      !members::List(o, "selectedNodeIds", r.selected_node_ids) ||
      !members::List(o, "referencedAssetIds", r.referenced_asset_ids) ||
      !members::List(o, "referencedZadavuIds", r.referenced_zadavu_ids) ||
      !members::List(o, "associatedAssetIds", r.associated_asset_ids) ||
      !members::List(o, "associatedTaskIds", r.associated_task_ids)) {
    return Fail(CorruptTurn());
  }
  // Brings the lists into sorted form without duplicates: ["b","a","b"] becomes ["a","b"].
  for (std::vector<std::string>* list :
       {&r.selected_node_ids, &r.referenced_asset_ids, &r.referenced_zadavu_ids,
        &r.associated_asset_ids, &r.associated_task_ids}) {
    *list = UniqueSorted(*list);
  }
  if (const json::value* change = o.if_contains("change");
      change != nullptr && !change->is_null()) {
    // DecodeChange takes text, so the parsed member is written out as JSON again.
    ZX_ASSIGN_OR_RETURN(r.change, DecodeChange(WriteJson(*change)));
  }
  if (const json::value* doc = o.if_contains("document"); doc != nullptr) {
    r.document = WriteJson(*doc);
  }
  // The file must name the turn it is stored under. One copied to another turn's file name is
  // refused rather than imported as that turn.
  const std::string normalized = NormalizeTurnID(file_turn);
  if (normalized.empty() || normalized != id) {
    return Fail(Ownership("轮次文件标识与记录不一致"));
  }
  if (r.user_id.empty() || r.zadavu_id.empty()) {
    return Fail(Ownership("轮次文件缺少用户或画布身份"));
  }
  r.turn_id = normalized;
  r.undone = undone;
  // A missing or unreadable creation time does not fail the import; the current time takes its
  // place.
  auto created = ParseRfc3339(created_at);
  r.created_at = created ? *created : o_.clock->Now();
  return r;
}

// Looks in the same places as LoadTurn but never inserts a row. A turn found in neither gives
// false with an empty record, whereas a corrupt file or a failing store is still an error.
Result<std::pair<bool, Record>> Service::ResolveIdentity(const repository::Repository* tx,
                                                         std::string_view turn_id) const {
  const std::string id = NormalizeTurnID(turn_id);
  if (id.empty()) return Fail(NotFound("轮次标识无效"));
  if (o_.store && o_.store->Available()) {
    auto row = o_.store->Get(tx, id);
    if (row) {
      ZX_ASSIGN_OR_RETURN(Record r, RecordFromModel(&*row));
      return std::pair<bool, Record>{true, std::move(r)};
    }
    if (!row.error().Is(repository::kErrNotFound)) return Fail(row.error());
  }
  auto file = ReadLegacyFile(id);
  if (!file) {
    if (IsMissing(file.error())) return std::pair<bool, Record>{false, Record{}};
    return Fail(file.error());
  }
  return std::pair<bool, Record>{true, std::move(*file)};
}

Result<Record> Service::ImportLegacyIfMissing(const repository::Repository* tx,
                                              std::string_view turn_id) const {
  ZX_ASSIGN_OR_RETURN(Record file, ReadLegacyFile(turn_id));
  // Without a store the file's record is returned as it is, and the next load reads the file
  // again.
  if (!o_.store || !o_.store->Available()) return file;
  auto row = RecordToModel(o_.clock->Now(), file);
  if (!row) return Fail(zolvex::Error::Wrap("导入轮次文件失败", row.error()));
  auto inserted = o_.store->Insert(tx, *row);
  if (!inserted) return Fail(zolvex::Error::Wrap("导入轮次文件失败", inserted.error()));
  // False means that a row with this id appeared after the caller's lookup, for instance through a
  // parallel import.
  if (*inserted) return file;
  // The stored row then wins over the file, as it may have changed since. It must still name the
  // same user and canvas, or the load is refused.
  ZX_ASSIGN_OR_RETURN(model::AssistantTurn existing, o_.store->Get(tx, file.turn_id));
  ZX_ASSIGN_OR_RETURN(Record stored, RecordFromModel(&existing));
  if (stored.user_id != file.user_id || stored.zadavu_id != file.zadavu_id) {
    return Fail(Ownership("轮次文件与已有记录归属不一致"));
  }
  return stored;
}

}  // namespace zolvex::assistantturns
