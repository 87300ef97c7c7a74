// The turn's life in the ledger: begin, the guard of its writes, finalize,
// history, undo and the scope the agent host works under.
#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <map>
#include <set>

#include "agents/assistantturns/change.h"
#include "agents/assistantturns/error.h"
#include "agents/assistantturns/json_members.h"
#include "agents/assistantturns/ledger.h"
#include "agents/assistantturns/written_document.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "base/kernel/utf8.h"
#include "store/repository/canvas/canvas_store.h"
#include "store/repository/creation/assistant_turn_store.h"
#include "store/sqldb/query.h"
#include "workbench/canvas/document.h"
#include "workbench/canvas/errors.h"
#include "workbench/canvas/graph_edits.h"
#include "workbench/canvas/service.h"

namespace zolvex::assistantturns {
namespace {

constexpr char kTurnCanvasUnavailable[] = "画布存储不可用";
constexpr char kTurnCanvasMissingMessage[] = "画布不存在或无权访问";
// Settled turns whose documents pruning keeps.
constexpr int kKeptTurnDocuments = 64;

Error TurnNotFound(std::string message = "轮次不存在") {
  return Error{"turn_not_found", std::move(message)};
}
Error ChangedSinceTurn() {
  return Error{"zadavu_changed_since_turn", "画布在这一轮之后又被改过，已停止撤销"};
}
Error UnsafeUndo() {
  return Error{"zadavu_changed_since_turn", "无法安全撤销这一轮，画布内容已保留"};
}

bool TurnIsOpen(const Record& r) { return TrimSpace(r.state) == model::kTurnStateOpen; }

bool TurnHasReason(const zolvex::Error& e, std::string_view reason) {
  const Error* t = FindTurnError(e);
  return t != nullptr && t->reason == reason;
}

// A missing turn, or an id that names none.
bool IsAbsentTurn(const zolvex::Error& e) {
  return IsMissing(e) || TurnHasReason(e, "turn_not_found");
}

bool ValidPermissionMode(std::string_view mode) {
  return mode == model::kPermissionModeCanvas || mode == model::kPermissionModeReadOnly ||
         mode == model::kPermissionModeFullAccess;
}

// The canvas changes a turn made, by canvas id: its per-canvas list, else
// the change itself as the change of `zadavu_id`.
std::vector<Change> TurnCanvasChanges(const Change& change, const std::string& zadavu_id) {
  std::vector<Change> out;
  if (!change.zadavu_changes.empty()) {
    out = change.zadavu_changes;
  } else {
    out.push_back(change);
    out.back().zadavu_id = zadavu_id;
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Change& a, const Change& b) { return a.zadavu_id < b.zadavu_id; });
  return out;
}

// The texts of the row's fields as the row form writes them over the
// stored document's members.
struct RowFieldTexts {
  explicit RowFieldTexts(const model::ZadavuProject& row) {
    const auto text = [](std::string_view s) {
      std::string out;
      AppendJsonString(out, s);
      return out;
    };
    fields = {{{"id", text(row.id)},
               {"title", text(row.title)},
               {"projectId", text(row.project_id)},
               {"folderId", text(row.library_folder_id)},
               {"revision", std::to_string(row.revision)},
               {"createdAt", text(FormatRfc3339(row.created_at))},
               {"updatedAt", text(FormatRfc3339(row.updated_at))}}};
  }
  std::array<std::pair<std::string_view, std::string>, 7> fields;
};

// Row fields that are no valid UTF-8 would be mended by the writer, so such
// a row is read decoded.
bool RowFieldsReadable(const model::ZadavuProject& row) {
  return IsValidUtf8(row.id) && IsValidUtf8(row.title) && IsValidUtf8(row.project_id) &&
         IsValidUtf8(row.library_folder_id);
}

std::optional<std::vector<DocumentTexts::Entry>> EntryTexts(
    const std::optional<std::vector<WrittenDocument::Entry>>& list, std::string_view text) {
  if (!list) return std::nullopt;
  std::vector<DocumentTexts::Entry> out;
  out.reserve(list->size());
  for (const WrittenDocument::Entry& e : *list) {
    out.push_back({e.text.In(text), e.id ? std::optional<std::string_view>(*e.id) : std::nullopt});
  }
  return out;
}

// The texts of a document read from `text`; with `fields`, those of its row
// form: graph lists made arrays and the row's fields written over the
// stored members.
DocumentTexts Texts(const WrittenDocument& doc, std::string_view text,
                    const RowFieldTexts* fields) {
  DocumentTexts out;
  for (const WrittenDocument::Member& m : doc.members) out.members[m.key] = m.value.In(text);
  out.nodes = EntryTexts(doc.nodes, text);
  out.connections = EntryTexts(doc.connections, text);
  if (fields == nullptr) return out;
  for (auto [key, list] : {std::pair{"nodes", &out.nodes}, {"connections", &out.connections}}) {
    if (!*list) {
      out.members[key] = "[]";
      list->emplace();
    }
  }
  for (const auto& [key, value] : fields->fields) out.members[std::string(key)] = value;
  return out;
}

// The earlier document with the canvas's id and current revision, as the
// writer writes it: its other members' texts are the writer's already.
struct WrittenRestore {
  struct Member {
    std::string key;
    TextSpan value;
    std::optional<int64_t> entries;
  };
  std::string text;
  std::vector<Member> members;
};
WrittenRestore RestoredText(const WrittenDocument& doc, std::string_view text,
                            std::string_view zadavu_id, int64_t revision) {
  WrittenRestore out;
  out.text.reserve(text.size() + zadavu_id.size() + 64);
  out.text.push_back('{');
  const auto put = [&](std::string_view key, const auto& write,
                       std::optional<int64_t> entries = std::nullopt) {
    if (out.text.size() > 1) out.text.push_back(',');
    AppendJsonString(out.text, key);
    out.text.push_back(':');
    const size_t start = out.text.size();
    write();
    out.members.push_back({std::string(key), TextSpan{start, out.text.size() - start}, entries});
  };
  const auto write_id = [&] { AppendJsonString(out.text, zadavu_id); };
  const auto write_revision = [&] { AppendJson(out.text, json::value(revision)); };
  bool id = false, rev = false;
  for (const WrittenDocument::Member& m : doc.members) {
    if (m.key == "id") {
      put(m.key, write_id);
      id = true;
    } else if (m.key == "revision") {
      put(m.key, write_revision);
      rev = true;
    } else {
      put(
          m.key, [&] { out.text.append(m.value.In(text)); }, doc.GraphListLength(m.key));
    }
  }
  if (!id) put("id", write_id);
  if (!rev) put("revision", write_revision);
  out.text.push_back('}');
  return out;
}

// The members of a document read in the writer's form as views into its
// text, as the canvas save's own scan of that text gives them: no key is
// repeated and no value has blanks, and the graph lists carry their counts.
canvas::RawMemberViews LoadedMemberViews(const WrittenDocument& doc, std::string_view text) {
  canvas::RawMemberViews out;
  for (const WrittenDocument::Member& m : doc.members) {
    out.SetView(m.key, m.value.In(text), doc.GraphListLength(m.key));
  }
  return out;
}

}  // namespace

Status Service::Persist(const repository::Repository* tx, const Record& record) const {
  if (!o_.store || !o_.store->Available()) return Fail(kMessageReceiptsUnavailable);
  ZX_ASSIGN_OR_RETURN(model::AssistantTurn row, RecordToModel(o_.clock->Now(), record));
  return o_.store->Save(tx, row);
}

void Service::Prune() const {
  if (!o_.store || !o_.store->Available()) return;
  auto ids = o_.store->ListPrunable(nullptr, kKeptTurnDocuments);
  if (!ids) {
    o_.log.Warn("assistant turn documents not pruned: " + ids.error().Text());
    return;
  }
  if (ids->empty()) return;
  if (Status st = o_.store->CompactDocuments(nullptr, *ids); !st) {
    o_.log.Warn("assistant turn documents not pruned: " + st.error().Text());
  }
}

Status Service::CheckBegin(const std::string& user_id, const std::string& zadavu_id,
                           const std::string& turn_id, const Input& input) const {
  std::set<std::string> skills_seen;
  for (const skills::Pin& pin : input.skill_pins) {
    ZX_RETURN_IF_ERROR(skills::ValidatePin(pin));
    if (!skills_seen.insert(pin.skill_id).second) return Fail("技能版本选择重复");
  }
  ZX_RETURN_IF_ERROR(RequireActor(user_id, zadavu_id));
  if (NormalizeTurnID(turn_id).empty()) return Fail(TurnNotFound("轮次标识无效"));
  if (!o_.zadavu) return Fail(kTurnCanvasUnavailable);
  if (!o_.store || !o_.store->Available()) return Fail(kMessageReceiptsUnavailable);
  const std::string mode = PermissionModeOrDefault(input.permission_mode);
  if (!ValidPermissionMode(mode)) return Fail(Error{"invalid_permission_mode", "助手权限无效"});
  return Ok();
}

Result<int64_t> Service::BeginInTx(const repository::Repository& tx, const std::string& user_id,
                                   const std::string& zadavu_id, const std::string& turn_id,
                                   const Input& input) const {
  const std::string id = NormalizeTurnID(turn_id);
  const std::string mode = PermissionModeOrDefault(input.permission_mode);
  const Error conflict{"turn_id_conflict", "同一轮次标识已用于不同的范围或身份"};
  ZX_ASSIGN_OR_RETURN(auto known, ResolveIdentity(&tx, id));
  if (known.first) {
    if (!known.second.SameBeginScope(user_id, zadavu_id, input)) return Fail(conflict);
    auto row = o_.store->Get(&tx, id);
    if (!row) {
      if (!row.error().Is(repository::kErrNotFound)) return Fail(row.error());
      // Known from its legacy file only: it becomes a row now.
      ZX_ASSIGN_OR_RETURN(model::AssistantTurn imported,
                          RecordToModel(o_.clock->Now(), known.second));
      ZX_RETURN_IF_ERROR(o_.store->Insert(&tx, imported));
    }
    return known.second.revision_before;
  }
  const canvas::Service canvas = o_.zadavu->WithRepository(tx);
  Result<std::string> canvas_document = canvas.UserZadavuProject(user_id, zadavu_id);
  // A canvas that is gone (or another user's) is the caller's mistake,
  // not a failure of the ledger.
  if (!canvas_document && canvas_document.error().Is(repository::kErrNotFound)) {
    return Fail(canvas::NotFoundError(kTurnCanvasMissingMessage).ToError());
  }
  // A row that reads with a document that does not is the stored data's
  // fault, not the ledger's: the message is refused as bad data.
  if (!canvas_document && canvas.UserZadavuProjectRevision(user_id, zadavu_id)) {
    return Fail(canvas::InvalidArgument("画布数据格式错误").ToError());
  }
  if (!canvas_document) return Fail(canvas_document.error());
  std::string document = std::move(*canvas_document);
  ZX_ASSIGN_OR_RETURN(json::object parsed, ParseJsonObject(document));
  Record r;
  r.state = std::string(model::kTurnStateOpen);
  r.permission_mode = mode;
  r.turn_id = id;
  r.user_id = user_id;
  r.zadavu_id = zadavu_id;
  r.revision_before = DocumentRevision(parsed);
  r.created_at = o_.clock->Now();
  r.selected_node_ids = UniqueSorted(input.selected_node_ids);
  r.referenced_asset_ids = UniqueSorted(input.asset_ids);
  r.referenced_zadavu_ids = UniqueSorted(input.zadavu_ids);
  std::tie(r.associated_asset_ids, r.associated_task_ids) = AssociatedReferences(parsed);
  r.skill_pins = SortedSkillPins(input.skill_pins);
  if (IsDurableSessionID(input.durable_session_id)) {
    r.durable_session_id = input.durable_session_id;
  }
  r.document = std::move(document);
  ZX_ASSIGN_OR_RETURN(model::AssistantTurn row, RecordToModel(o_.clock->Now(), r));
  ZX_ASSIGN_OR_RETURN(bool inserted, o_.store->Insert(&tx, row));
  if (inserted) return r.revision_before;
  ZX_ASSIGN_OR_RETURN(model::AssistantTurn stored_row, o_.store->Get(&tx, id));
  ZX_ASSIGN_OR_RETURN(Record stored, RecordFromModel(&stored_row));
  if (!stored.SameBeginScope(user_id, zadavu_id, input)) return Fail(conflict);
  return stored.revision_before;
}

Result<int64_t> Service::Begin(const std::string& user_id, const std::string& zadavu_id,
                               const std::string& turn_id, const Input& input) const {
  ZX_RETURN_IF_ERROR(CheckBegin(user_id, zadavu_id, turn_id, input));
  int64_t revision = 0;
  ZX_RETURN_IF_ERROR(Locked([&](const repository::Repository& tx) -> Status {
    ZX_ASSIGN_OR_RETURN(revision, BeginInTx(tx, user_id, zadavu_id, turn_id, input));
    return Ok();
  }));
  Prune();
  return revision;
}

Result<std::optional<int64_t>> Service::BeginAfterStop(
    const std::string& user_id, const std::string& zadavu_id, const std::string& stop_session_id,
    const std::string& turn_id, const Input& input, std::vector<ContinuationView>* stopping,
    bool* stop_failed) const {
  *stop_failed = false;
  stopping->clear();
  ZX_RETURN_IF_ERROR(CheckBegin(user_id, zadavu_id, turn_id, input));
  std::optional<int64_t> revision;
  // One commit where a message would otherwise make two; the stop's marks
  // and the turn's row become durable together or not at all.
  ZX_RETURN_IF_ERROR(Locked([&](const repository::Repository& tx) -> Status {
    auto stopped = StopContinuationsForIntentInTx(tx, user_id, zadavu_id, stop_session_id);
    if (!stopped) {
      *stop_failed = true;
      return Fail(stopped.error());
    }
    *stopping = std::move(*stopped);
    if (!stopping->empty()) return Ok();
    ZX_ASSIGN_OR_RETURN(revision, BeginInTx(tx, user_id, zadavu_id, turn_id, input));
    return Ok();
  }));
  if (revision) Prune();
  return revision;
}

Status Service::FinalizeInTx(const repository::Repository& tx, const std::string& id,
                             std::optional<TimePoint> idle_before, bool* settled) const {
  auto loaded = LoadTurn(&tx, id);
  if (!loaded) {
    if (IsAbsentTurn(loaded.error())) return Ok();
    return Fail(loaded.error());
  }
  Record r = std::move(*loaded);
  if (r.undone || !TurnIsOpen(r)) return Ok();
  if (idle_before) {
    // The reaper's choice, made again where nothing can interleave: still
    // idle, and not executing a continuation that is being run.
    ZX_ASSIGN_OR_RETURN(model::AssistantTurn row, o_.store->Get(&tx, id));
    if (row.updated_at >= *idle_before) return Ok();
    ZX_ASSIGN_OR_RETURN(int64_t running,
                        sqldb::Query<model::AssistantContinuation>()
                            .Where(sqldb::Eq("turn_id", id))
                            .Where(sqldb::In("state", {std::string(model::kContinuationClaimed),
                                                       std::string(model::kContinuationRunning)}))
                            .Count(tx.conn()));
    if (running > 0) return Ok();
  }
  ZX_ASSIGN_OR_RETURN(std::vector<model::AgentOpRecord> receipts,
                      o_.store->SucceededByTurn(&tx, r.user_id, id));
  ZX_ASSIGN_OR_RETURN(std::optional<Change> change, ChangeFromReceipts(receipts, r));
  r.state = std::string(model::kTurnStateSettled);
  ZX_RETURN_IF_ERROR(DeclareDocumentChanges(tx, change, r));
  r.change = std::move(change);
  if (!r.change) {
    // Nothing is left to undo.
    r.document.clear();
    r.zadavu_snapshots.clear();
  }
  ZX_RETURN_IF_ERROR(Persist(&tx, r));
  auto done = sqldb::Query<model::AssistantContinuation>()
                  .Where(sqldb::Eq("turn_id", id))
                  .Where(sqldb::In("state", {std::string(model::kContinuationClaimed),
                                             std::string(model::kContinuationRunning)}))
                  .Set("state", std::string(model::kContinuationDone))
                  .Set("updated_at", FormatDbTime(o_.clock->Now()))
                  .Update(tx.conn());
  if (!done) return Fail(done.error());
  if (settled != nullptr) *settled = true;
  return Ok();
}

Status Service::Finalize(const std::string& turn_id) const {
  const std::string id = NormalizeTurnID(turn_id);
  if (id.empty()) return Ok();
  if (!o_.store || !o_.store->Available()) {
    auto file = ReadLegacyFile(id);
    if (!file) {
      if (IsMissing(file.error())) return Ok();
      return Fail(file.error());
    }
    return Fail(kMessageReceiptsUnavailable);
  }
  return Locked([&](const repository::Repository& tx) {
    return FinalizeInTx(tx, id, std::nullopt, nullptr);
  });
}

Result<int> Service::ReapStaleOpenTurns(const std::set<std::string>& relaying) const {
  if (!o_.store || !o_.store->Available()) return Fail(kMessageReceiptsUnavailable);
  const TimePoint idle_before = o_.clock->Now() - kStaleOpenTurnAge;
  const repository::Repository repo = o_.store->DB();
  ZX_ASSIGN_OR_RETURN(std::vector<model::AssistantTurn> open,
                      sqldb::Query<model::AssistantTurn>()
                          .Where(sqldb::Eq("state", std::string(model::kTurnStateOpen)))
                          .OrderBy("created_at")
                          .All(repo.conn()));
  int settled_count = 0;
  for (const model::AssistantTurn& row : open) {
    if (row.undone || row.updated_at >= idle_before || relaying.contains(row.turn_id)) continue;
    bool settled = false;
    Status st = Locked([&](const repository::Repository& tx) {
      return FinalizeInTx(tx, row.turn_id, idle_before, &settled);
    });
    // A turn that cannot be settled now is tried again on the next pass.
    if (st && settled) ++settled_count;
  }
  return settled_count;
}

namespace {

// The facts of a turn's history state but its change.
HistoryState FactsOf(const Record& r) {
  HistoryState h;
  h.continuation_invalidated = r.continuation_invalidated;
  h.permission_mode = PermissionModeOrDefault(r.permission_mode);
  h.undone = r.undone;
  h.skill_pins = SortedSkillPins(r.skill_pins);
  return h;
}

// The user's turn on the canvas as `load` reads it; none for another
// user's or canvas's turn, or a missing one.
template <typename Load>
Result<std::optional<Record>> OwnTurn(const std::string& user_id, const std::string& zadavu_id,
                                      const std::string& turn_id, const Load& load) {
  const std::string id = NormalizeTurnID(turn_id);
  if (id.empty() || TrimSpace(user_id).empty() || TrimSpace(zadavu_id).empty()) {
    return std::optional<Record>();
  }
  auto loaded = load(id);
  if (!loaded) {
    if (IsAbsentTurn(loaded.error())) return std::optional<Record>();
    return Fail(loaded.error());
  }
  if (loaded->user_id != user_id || loaded->zadavu_id != zadavu_id) return std::optional<Record>();
  return std::optional<Record>(std::move(*loaded));
}

}  // namespace

Result<std::optional<HistoryState>> Service::History(const std::string& user_id,
                                                     const std::string& zadavu_id,
                                                     const std::string& turn_id) const {
  ZX_ASSIGN_OR_RETURN(std::optional<Record> loaded,
                      OwnTurn(user_id, zadavu_id, turn_id,
                              [&](const std::string& id) { return LoadTurn(nullptr, id); }));
  if (!loaded) return std::optional<HistoryState>();
  const Record& r = *loaded;
  HistoryState h = FactsOf(r);
  h.change = r.change;
  if (TurnIsOpen(r) && !r.undone) {
    if (!o_.store || !o_.store->Available()) return Fail(kMessageReceiptsUnavailable);
    ZX_ASSIGN_OR_RETURN(std::vector<model::AgentOpRecord> receipts,
                        o_.store->SucceededByTurn(nullptr, user_id, NormalizeTurnID(turn_id)));
    ZX_ASSIGN_OR_RETURN(h.change, ChangeFromReceipts(receipts, r));
  }
  return std::optional<HistoryState>(std::move(h));
}

Result<std::optional<HistoryState>> Service::HistoryFacts(const std::string& user_id,
                                                          const std::string& zadavu_id,
                                                          const std::string& turn_id) const {
  ZX_ASSIGN_OR_RETURN(std::optional<Record> loaded,
                      OwnTurn(user_id, zadavu_id, turn_id,
                              [&](const std::string& id) { return LoadTurnHead(nullptr, id); }));
  if (!loaded) return std::optional<HistoryState>();
  return std::optional<HistoryState>(FactsOf(*loaded));
}

Status Service::CheckProposalRunnable(const std::string& user_id, const std::string& zadavu_id,
                                      const std::string& turn_id) const {
  ZX_RETURN_IF_ERROR(RequireActor(user_id, zadavu_id));
  const std::string id = NormalizeTurnID(turn_id);
  if (!id.empty()) {
    auto loaded = LoadTurn(nullptr, id);
    if (loaded) {
      if (loaded->user_id == user_id && loaded->zadavu_id == zadavu_id) {
        if (loaded->undone) return Fail(Error{"turn_undone", "这一轮已撤销，不会生成。"});
        if (loaded->continuation_invalidated) {
          return Fail(
              Error{"continuation_intent_changed", "暂不能自动继续，请查看本次生成或手动继续"});
        }
        return Ok();
      }
    } else if (!IsMissing(loaded.error())) {
      return Fail(loaded.error());
    }
  }
  return Fail(TurnNotFound());
}

bool Service::Undone(const std::string& user_id, const std::string& zadavu_id,
                     const std::string& turn_id) const {
  if (TrimSpace(user_id).empty() || TrimSpace(zadavu_id).empty()) return false;
  const std::string id = NormalizeTurnID(turn_id);
  if (id.empty()) return false;
  auto loaded = LoadTurn(nullptr, id);
  return loaded && loaded->user_id == user_id && loaded->zadavu_id == zadavu_id && loaded->undone;
}

Status Service::VerifyOpenTurnInTx(const repository::Repository* tx, const std::string& user_id,
                                   const std::string& turn_id, const std::string& zadavu_id) const {
  if (TrimSpace(turn_id).empty()) return Ok();
  if (tx == nullptr) return Fail("助手回合校验必须在操作事务内执行");
  ZX_RETURN_IF_ERROR(RequireActor(user_id, zadavu_id));
  const std::string id = NormalizeTurnID(turn_id);
  if (id.empty()) return Fail(TurnNotFound("轮次标识无效"));
  if (!o_.store || !o_.store->Available()) return Fail(kMessageReceiptsUnavailable);
  ZX_ASSIGN_OR_RETURN(Record r, LockOpenTurn(*tx, user_id, zadavu_id, id));
  if (PermissionModeOrDefault(r.permission_mode) == model::kPermissionModeReadOnly) {
    return Fail(Error{"scope_denied", "本轮助手只能读取"});
  }
  if (r.zadavu_snapshots.contains(zadavu_id)) return Ok();
  ZadavuSnapshot snapshot;
  if (zadavu_id == r.zadavu_id) {
    // The turn's own canvas goes back to where the turn began, whatever
    // other writers did since: the document kept at its opening, so the
    // canvas as it is now is neither read nor parsed here (the operation
    // reads it next, in this transaction).
    snapshot.revision_before = r.revision_before;
    snapshot.document = r.document;
  } else {
    if (!o_.zadavu) return Fail(kTurnCanvasUnavailable);
    const canvas::Service canvas = o_.zadavu->WithRepository(*tx);
    ZX_ASSIGN_OR_RETURN(std::string document, canvas.UserZadavuProject(user_id, zadavu_id));
    auto parsed = ParseJsonObject(document);
    if (!parsed) return Fail(CorruptTurn(&parsed.error()));
    snapshot.revision_before = DocumentRevision(*parsed);
    snapshot.document = std::move(document);
  }
  r.zadavu_snapshots.emplace(zadavu_id, std::move(snapshot));
  return Persist(tx, r);
}

Result<int64_t> Service::Undo(const std::string& user_id, const std::string& zadavu_id,
                              const std::string& turn_id) const {
  ZX_RETURN_IF_ERROR(RequireActor(user_id, zadavu_id));
  const std::string id = NormalizeTurnID(turn_id);
  if (id.empty()) return Fail(TurnNotFound());
  if (!o_.store || !o_.store->Available()) return Fail(kMessageReceiptsUnavailable);
  if (!o_.zadavu) return Fail(kTurnCanvasUnavailable);

  int64_t answer = 0;
  // A plain transaction, as the operations journal's: the canvas saves
  // inside it join it instead of opening their own.
  ZX_RETURN_IF_ERROR(o_.store->DB().Transaction([&](const repository::Repository& tx) -> Status {
    auto row = o_.store->Get(&tx, id);
    if (!row) return Fail(TurnNotFound());
    // Each canvas's documents are read, compared and dropped within the
    // undo; their strings and containers share one arena. It outlives them
    // and is not shared, so dropping them frees it whole instead of walking
    // the tens of thousands of values each holds.
    json::monotonic_resource arena_memory;
    const json::storage_ptr arena(&arena_memory);
    // The turn is the row just read: loading it again would read and copy
    // its document of megabytes a second time. Its document is checked by
    // the read the undo takes it from, not by a check of its own first:
    // the writer's own text is read as its texts, any other is parsed.
    std::optional<WrittenDocument> turn_written = ReadWrittenDocument(row->document);
    std::optional<json::value> turn_document;
    auto loaded = turn_written ? RecordFromModel(std::move(*row), nullptr, nullptr, true)
                               : RecordFromModel(std::move(*row), &turn_document, &arena);
    if (!loaded) {
      if (IsMissing(loaded.error())) return Fail(TurnNotFound());
      return Fail(loaded.error());
    }
    Record r = std::move(*loaded);
    if (r.user_id != user_id || r.zadavu_id != zadavu_id) return Fail(TurnNotFound());
    if (r.undone) return Fail(Error{"turn_already_undone", "这一轮已经撤销过了"});
    if (!r.change) {
      ZX_ASSIGN_OR_RETURN(std::vector<model::AgentOpRecord> receipts,
                          o_.store->SucceededByTurn(&tx, user_id, id));
      ZX_ASSIGN_OR_RETURN(std::optional<Change> change, ChangeFromReceipts(receipts, r));
      if (change) {
        ZX_RETURN_IF_ERROR(DeclareDocumentChanges(tx, change, r));
        r.change = std::move(change);
        ZX_RETURN_IF_ERROR(Persist(&tx, r));
      }
    }
    if (!r.change) return Fail(Error{"turn_has_no_change", "这一轮没有改动画布"});

    const canvas::Service canvas = o_.zadavu->WithRepository(tx);
    struct Restore {
      std::string id;
      json::object document;
      // The row the current document was read from: the save takes its
      // document instead of reading the megabytes again.
      model::ZadavuProject loaded;
      // The restored document as the writer writes it, when it was built
      // from the earlier document's own text, with its members' spans.
      std::optional<WrittenRestore> written;
      // The read of the loaded row's document in the writer's form, whose
      // members the save takes instead of scanning that text again.
      std::optional<WrittenDocument> loaded_read;
    };
    std::vector<Restore> restores;
    // A change that took the canvas on by more than one revision, or
    // replaced the document, must have been the turn's operations alone.
    const auto covered = [&](const Change& c, int64_t before_revision,
                             int64_t current_revision) -> Status {
      if (current_revision == before_revision + 1 && !c.document_updated) return Ok();
      ZX_ASSIGN_OR_RETURN(std::vector<model::AgentOpRecord> ops,
                          o_.store->OpsByIDs(&tx, user_id, c.operation_ids));
      if (!OperationsCoverSpan(ops, c.zadavu_id, c.operation_ids, before_revision,
                               current_revision)) {
        return Fail(UnsafeUndo());
      }
      return Ok();
    };
    for (const Change& c : TurnCanvasChanges(*r.change, zadavu_id)) {
      // The before-state, read where the record keeps it.
      struct {
        int64_t revision_before = 0;
        const std::string* document = nullptr;
      } before;
      if (auto s = r.zadavu_snapshots.find(c.zadavu_id); s != r.zadavu_snapshots.end()) {
        before = {s->second.revision_before, &s->second.document};
      } else if (c.zadavu_id == r.zadavu_id) {
        before = {r.revision_before, &r.document};
      } else {
        return Fail(CorruptTurn());
      }
      ZX_ASSIGN_OR_RETURN(model::ZadavuProject current_row,
                          repository::ZadavuProjectForUser(tx, user_id, c.zadavu_id));
      // Both documents in the writer's own form are compared as their
      // texts, and the earlier one is saved from its own text: equal texts
      // are equal values, and the writer would write that text again.
      if (!c.document_updated) {
        std::optional<WrittenDocument> before_read;
        const WrittenDocument* before_written = nullptr;
        const std::string* before_text = before.document;
        if (turn_written && (before.document == &r.document || *before.document == r.document)) {
          before_written = &*turn_written;
          before_text = &r.document;
        } else if ((before_read = ReadWrittenDocument(*before.document))) {
          before_written = &*before_read;
        }
        std::optional<WrittenDocument> current_written;
        if (before_written != nullptr && RowFieldsReadable(current_row)) {
          current_written = ReadWrittenDocument(current_row.payload_json);
        }
        if (current_written) {
          if (current_row.revision != c.revision_after ||
              before.revision_before != c.revision_before) {
            return Fail(ChangedSinceTurn());
          }
          const RowFieldTexts fields(current_row);
          const DocumentTexts earlier = Texts(*before_written, *before_text, nullptr);
          const DocumentTexts now = Texts(*current_written, current_row.payload_json, &fields);
          if (!MatchesChange(earlier, now, c).value_or(false)) return Fail(UnsafeUndo());
          ZX_RETURN_IF_ERROR(covered(c, before.revision_before, current_row.revision));
          Restore restore{c.zadavu_id, json::object(arena), std::move(current_row), std::nullopt,
                          std::move(current_written)};
          restore.written =
              RestoredText(*before_written, *before_text, c.zadavu_id, restore.loaded.revision);
          restores.push_back(std::move(restore));
          continue;
        }
      }
      // The canvas service's read, decoded from one parse of the stored
      // document where the row allows (canvas::CanvasRowFormObject).
      std::optional<json::object> read = canvas::CanvasRowFormObject(current_row, arena);
      if (!read) {
        ZX_ASSIGN_OR_RETURN(std::string current_text, canvas::RowForm(current_row));
        ZX_ASSIGN_OR_RETURN(read, ParseJsonObject(current_text, {.storage = arena}));
      }
      const json::object& current = *read;
      const int64_t current_revision = DocumentRevision(current);
      if (current_revision != c.revision_after || before.revision_before != c.revision_before) {
        return Fail(ChangedSinceTurn());
      }
      auto parse_before = [&]() -> Result<json::object> {
        if (turn_document && turn_document->is_object() &&
            (before.document == &r.document || *before.document == r.document)) {
          json::object taken = std::move(turn_document->get_object());
          turn_document.reset();
          return taken;
        }
        return ParseJsonObject(*before.document, {.storage = arena});
      };
      ZX_ASSIGN_OR_RETURN(json::object before_doc, parse_before());
      if (!MatchesChange(before_doc, current, c)) return Fail(UnsafeUndo());
      ZX_RETURN_IF_ERROR(covered(c, before.revision_before, current_revision));
      before_doc["id"] = c.zadavu_id;
      before_doc["revision"] = current_revision;
      restores.push_back(Restore{c.zadavu_id, std::move(before_doc), std::move(current_row),
                                 std::nullopt, std::nullopt});
    }
    bool answered = false;
    for (Restore& restore : restores) {
      // The ordinary save of the restored document, written once from its
      // decoded form rather than written and parsed again, or saved as the
      // text the writer would write for it.
      const auto save = [&]() -> Result<canvas::SaveOutcome> {
        if (!restore.written) {
          return canvas.SaveDecodedCanvasDocument(user_id, restore.document,
                                                  canvas::kReasonAutomatic, false, &restore.loaded);
        }
        canvas::RawMemberViews members;
        for (const WrittenRestore::Member& m : restore.written->members) {
          members.SetView(m.key, m.value.In(restore.written->text), m.entries);
        }
        std::optional<canvas::RawMemberViews> loaded_members;
        if (restore.loaded_read) {
          loaded_members = LoadedMemberViews(*restore.loaded_read, restore.loaded.payload_json);
        }
        return canvas.SaveWrittenCanvasDocument(user_id, restore.written->text, std::move(members),
                                                canvas::kReasonAutomatic, false, &restore.loaded,
                                                loaded_members ? &*loaded_members : nullptr);
      };
      ZX_ASSIGN_OR_RETURN(canvas::SaveOutcome saved, save());
      if (restore.id == zadavu_id) {
        answer = saved.summary.revision;
        answered = true;
      } else if (!answered && answer == 0) {
        answer = saved.summary.revision;
      }
    }
    r.undone = true;
    ZX_RETURN_IF_ERROR(Persist(&tx, r));
    return CancelContinuationsInTx(tx, user_id, zadavu_id, "", false, id, "");
  }));
  return answer;
}

Result<std::vector<skills::Pin>> Service::SessionSkillPins(const Record& record) const {
  std::vector<skills::Pin> out;
  if (TrimSpace(record.durable_session_id).empty() || !o_.store || !o_.store->Available()) {
    return out;
  }
  ZX_ASSIGN_OR_RETURN(std::vector<std::string> texts,
                      repository::SessionSkillPinTexts(o_.store->DB(), record.user_id,
                                                       record.durable_session_id, record.turn_id));
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  for (const std::string& text : texts) {
    ZX_ASSIGN_OR_RETURN(std::vector<skills::Pin> pins, DecodeSkillPins(text));
    for (skills::Pin& pin : pins) {
      if (seen.emplace(pin.skill_id, pin.version_id, pin.content_hash).second) {
        out.push_back(std::move(pin));
      }
    }
  }
  return SortedSkillPins(out);
}

Result<std::optional<Scope>> Service::ScopeForHost(const std::string& user_id,
                                                   const std::string& turn_id) const {
  const std::optional<Scope> none;
  const std::string id = NormalizeTurnID(turn_id);
  if (TrimSpace(user_id).empty() || id.empty()) return none;
  auto loaded = LoadTurnHead(nullptr, id);
  if (!loaded) {
    if (IsAbsentTurn(loaded.error())) return none;
    return Fail(loaded.error());
  }
  const Record& r = *loaded;
  if (r.user_id != user_id || r.undone || !TurnIsOpen(r)) return none;
  if (!o_.store || !o_.store->Available()) return Fail(kMessageReceiptsUnavailable);
  const repository::Repository repo = o_.store->DB();
  ZX_RETURN_IF_ERROR(ContinuationTurnAllowed(repo, r.turn_id));

  Scope s;
  s.permission_mode = PermissionModeOrDefault(r.permission_mode);
  s.zadavu_id = r.zadavu_id;
  std::vector<std::string> assets = r.referenced_asset_ids;
  assets.insert(assets.end(), r.associated_asset_ids.begin(), r.associated_asset_ids.end());
  s.asset_ids = UniqueSorted(assets);
  s.zadavu_ids = UniqueSorted(r.referenced_zadavu_ids);
  std::vector<std::string> tasks = r.associated_task_ids;
  ZX_ASSIGN_OR_RETURN(std::vector<model::AgentOpRecord> receipts,
                      o_.store->SucceededByTurn(nullptr, user_id, r.turn_id));
  const bool full_access = s.permission_mode == model::kPermissionModeFullAccess;
  for (const model::AgentOpRecord& receipt : receipts) {
    if (receipt.op != "zadavu.timeline.render" && receipt.op != "zadavu.generation.submit") {
      continue;
    }
    auto result = ParseJsonObject(receipt.result_json);
    std::string canvas_id, task_id;
    std::vector<std::string> task_ids;
    if (!result || !members::Text(*result, "zadavuId", canvas_id) ||
        !members::Text(*result, "taskId", task_id) ||
        !members::List(*result, "taskIds", task_ids)) {
      return Fail("本地渲染回执损坏");
    }
    const bool own_canvas = canvas_id == r.zadavu_id;
    if (!TrimSpace(task_id).empty() && (own_canvas || full_access)) tasks.push_back(task_id);
    if (own_canvas) tasks.insert(tasks.end(), task_ids.begin(), task_ids.end());
  }
  s.task_ids = UniqueSorted(tasks);
  s.skill_pins = SortedSkillPins(r.skill_pins);
  ZX_ASSIGN_OR_RETURN(s.session_skill_pins, SessionSkillPins(r));
  if (!r.durable_session_id.empty()) {
    auto context = sqldb::Query<model::AssistantSkillContext>()
                       .Where(sqldb::Eq("user_id", user_id))
                       .Where(sqldb::Eq("zadavu_id", r.zadavu_id))
                       .Where(sqldb::Eq("durable_session_id", r.durable_session_id))
                       .First(repo.conn());
    if (context) {
      ZX_ASSIGN_OR_RETURN(std::vector<skills::Pin> active,
                          DecodeSkillPins(context->active_pins_json));
      if (context->lifecycle != model::kSkillContextActive) {
        return Fail(Error{"skill_scope_reset_pending", "独立任务正在准备"});
      }
      s.active_skill_pins = std::move(active);
    } else if (!context.error().Is(repository::kErrNotFound)) {
      return Fail(context.error());
    }
  }
  return std::optional<Scope>(std::move(s));
}

}  // namespace zolvex::assistantturns
