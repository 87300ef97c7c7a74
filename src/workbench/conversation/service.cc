/*
 * Keeps each user's conversations as rows with a revision number, so that a writer holding an old
 * copy gets a conflict instead of overwriting newer content. A call first checks its arguments,
 * then whether a store is available, and then does its reading and writing in one step passed to
 * InTx. That step reads the row, decides on its state and revision, and writes through Insert or
 * CompareAndSwap, whose false answer means another writer came first. A deleted conversation stays
 * as a marked row, which blocks later saves. Results leave as a Record, which RecordValue turns
 * into JSON.
 */
#include "workbench/conversation/service.h"

#include <algorithm>
#include <boost/json.hpp>
#include <utility>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "store/repository/creation/creation_conversation_store.h"

namespace zolvex::conversation {
namespace {

namespace json = boost::json;
using repository::Repository;

constexpr char kMissingUser[] = "缺少工作区身份";
constexpr char kBadRevision[] = "对话版本无效";

// The Store over the repository tables. Row methods work on the handle passed in, not on the
// members, so they run in whatever transaction the caller holds; repo_ and tx_ just tell Service
// where to begin one or which to join.
class TableStore final : public Store {
 public:
  TableStore(std::optional<Repository> repo, std::optional<Repository> tx)
      : repo_(std::move(repo)), tx_(std::move(tx)) {}

  bool Available() const override { return DB().has_value(); }
  // Gives a new store and leaves this one unbound. Both members become the transaction, so if it
  // is not valid DB() finds nothing and the store reads as unavailable, with no fallback to a
  // handle outside the transaction.
  std::shared_ptr<const Store> BoundTo(const Repository& tx) const override {
    return std::make_shared<TableStore>(tx, tx);
  }
  std::optional<Repository> CurrentTx() const override { return tx_; }
  // A valid transaction comes before the plain handle, so a bound store keeps working inside it.
  std::optional<Repository> DB() const override {
    if (tx_ && tx_->valid()) return tx_;
    if (repo_ && repo_->valid()) return repo_;
    return std::nullopt;
  }
  Result<model::CreationConversation> Get(const Repository& h, const std::string& user_id,
                                          const std::string& id) const override {
    return repository::CreationConversation(h, user_id, id);
  }
  Result<std::vector<model::CreationConversation>> List(const Repository& h,
                                                        const std::string& user_id) const override {
    return repository::ListCreationConversations(h, user_id);
  }
  Result<std::vector<std::string>> ListDeletedIDs(const Repository& h,
                                                  const std::string& user_id) const override {
    return repository::ListDeletedCreationConversationIDs(h, user_id);
  }
  Result<bool> Insert(const Repository& h, model::CreationConversation& row) const override {
    return repository::InsertCreationConversation(h, row);
  }
  Result<bool> CompareAndSwap(const Repository& h, const std::string& user_id,
                              const std::string& id, int64_t expected_revision,
                              const model::CreationConversation& row) const override {
    return repository::CompareAndSwapCreationConversation(h, user_id, id, expected_revision, &row);
  }

 private:
  std::optional<Repository> repo_;
  std::optional<Repository> tx_;
};

// Tells an absent row from a failed read. Put and Delete may create a row on the first; treating a
// failed read the same way would lead them to insert over a conversation that may exist.
bool IsMissing(const zolvex::Error& e) { return e.Is(repository::kErrNotFound); }

// A deleted row may still hold its old document, since Delete leaves it in place, so the text is
// held back here and no caller gets it.
Record RecordOf(const model::CreationConversation& row) {
  Record r;
  r.id = row.conversation_id;
  r.revision = row.revision;
  r.updated_at = row.updated_at;
  r.deleted = row.deleted;
  if (!row.deleted) r.document = row.document;
  return r;
}

// The same for a row no longer needed: its document moves over.
Record RecordOf(model::CreationConversation&& row) {
  Record r;
  r.id = std::move(row.conversation_id);
  r.revision = row.revision;
  r.updated_at = row.updated_at;
  r.deleted = row.deleted;
  if (!row.deleted) r.document = std::move(row.document);
  return r;
}

// A parse of a stored document that is thrown away at once.
Result<json::value> ParseStored(std::string_view text) {
  JsonParseOptions o;
  // Takes the tree's memory from one arena that is released as a whole. The returned value shares
  // ownership of the arena, so it may outlive this function, as AttachMessageResult needs.
  o.storage = json::make_shared_resource<json::monotonic_resource>();
  return ParseJson(text, o);
}

// A live row must hold a document that reads as JSON; a damaged one is
// reported and left in place for whoever repairs it.
Result<Record> RecordFromRow(const model::CreationConversation& row) {
  // Deleted rows skip the check, because RecordOf passes none of their document on. For live rows
  // it is enough that the text parses; AttachMessageResult, which needs an object, tests for that
  // itself.
  if (!row.deleted) {
    if (TrimSpace(row.document).empty() || !ParseStored(row.document)) {
      return Fail(InvalidArgument("对话记录损坏，已保留现场"));
    }
  }
  return RecordOf(row);
}

// The plain texts of a list's elements, trimmed, without empty ones.
std::vector<std::string> StringList(const json::value* v) {
  // A null or non-array member gives an empty list, so an absent "taskIds" and one of the wrong
  // kind look alike to callers. Repeated entries are kept.
  std::vector<std::string> out;
  if (v == nullptr || !v->is_array()) return out;
  for (const json::value& item : v->get_array()) {
    std::string text = Trim(StringValue(&item));
    if (text.empty() || text == "<nil>") continue;
    out.push_back(std::move(text));
  }
  return out;
}

// A member's text as it reads: a string itself, anything else its JSON
// text without surrounding quotes.
std::string FmtString(const json::value* v) {
  // Lets a message id stored as a number still be found: 12 reads as "12". Null and absent both
  // read as empty, which can't match, since the id searched for has passed RequiredIDText.
  if (v == nullptr || v->is_null()) return {};
  if (v->is_string() && !v->get_string().empty()) return std::string(v->get_string());
  std::string text = WriteJson(*v);
  // An empty string reaches this point as two quotes, so nothing but quotes is found and the
  // result is empty. Numbers, lists and objects don't begin or end with a quote and pass
  // unchanged.
  size_t begin = text.find_first_not_of('"');
  if (begin == std::string::npos) return {};
  size_t end = text.find_last_not_of('"');
  return text.substr(begin, end - begin + 1);
}

// Callers pass the document's own storage, so that assigning the array into the message can move
// it; with a different storage Boost.JSON would copy every element.
json::array StringArray(const std::vector<std::string>& items, json::storage_ptr sp) {
  json::array out(sp);
  out.reserve(items.size());
  for (const std::string& s : items) out.emplace_back(json::string(s, sp));
  return out;
}

// Compares exact bytes, so both sides must be trimmed beforehand, as StringList and the callers
// do.
bool Contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The values AttachMessageResult accepts. A blank status is not listed because it is let through
// earlier and means "leave the status as it is".
constexpr std::string_view kStatuses[] = {"done", "error", "cancelled", "pending", "streaming"};

}  // namespace

Error Unavailable() { return Error{503, "unavailable", "创作对话存储不可用"}; }
Error NotFoundError() { return Error{404, "not_found", "创作对话不存在"}; }
// Covers a stale revision as well as an insert or swap lost to another writer; in these cases
// nothing of the call was stored.
Error Conflict() { return Error{409, "conflict", "对话已更新，当前草稿未覆盖已保存内容"}; }
// Also a 409, but with its own reason, so a client can tell that reading again and retrying won't
// help.
Error Deleted() { return Error{409, "conversation_deleted", "对话已删除，无法再写入"}; }

// Copies the handle, so the pointer need not stay valid after the call. A null one gives a store
// that is never available, and the operations then answer 503.
std::shared_ptr<const Store> NewTableStore(const Repository* repo) {
  return std::make_shared<TableStore>(
      repo != nullptr ? std::optional<Repository>(*repo) : std::nullopt, std::nullopt);
}

json::value RecordValue(const Record& record) {
  json::object o;
  o["id"] = record.id;
  o["revision"] = record.revision;
  o["updatedAt"] = FormatRfc3339(record.updated_at);
  if (record.deleted) o["deleted"] = true;
  // The document goes in as a JSON value, not as a quoted string. If it is empty or doesn't parse,
  // the member is left out and the rest of the record is still written.
  if (!record.document.empty()) {
    auto doc = ParseJson(record.document);
    if (doc) o["document"] = std::move(*doc);
  }
  return o;
}

json::value ListResultValue(const ListResult& result) {
  json::array conversations;
  conversations.reserve(result.conversations.size());
  for (const Record& r : result.conversations) conversations.push_back(RecordValue(r));
  // Both members are written even when empty, as [], so a reader need not test for their absence.
  json::array deleted;
  for (const std::string& id : result.deleted_ids) deleted.emplace_back(id);
  return json::object{{"conversations", std::move(conversations)},
                      {"deletedIds", std::move(deleted)}};
}

Service Service::New(const Repository* repo, const Clock& clock) {
  return WithStore(NewTableStore(repo), clock);
}

Service Service::WithStore(std::shared_ptr<const Store> store, const Clock& clock) {
  Service s;
  s.store_ = std::move(store);
  // Just the address is kept, and copies made by WithRepository and WithTx share it, so the clock
  // must outlive every one of them.
  s.clock_ = &clock;
  return s;
}

// Replaces the store with a table store whatever kind was there before; WithTx instead asks the
// current store to bind itself and so keeps its kind.
Service Service::WithRepository(const Repository* repo) const {
  Service s = *this;
  s.store_ = NewTableStore(repo);
  return s;
}

Service Service::WithTx(const Repository& tx) const {
  Service s = *this;
  // A service without a store still gets one here, so it becomes usable within a valid
  // transaction.
  s.store_ = store_ ? store_->BoundTo(tx) : NewTableStore(nullptr)->BoundTo(tx);
  return s;
}

bool Service::Available() const { return store_ && store_->Available(); }

// Inside a bound transaction the step runs directly, and ending that transaction is left to
// whoever opened it. Otherwise a new one is opened, with ImmediateTransaction for steps that read
// a row and then write it.
Status Service::InTx(bool write, const std::function<Status(const Repository&)>& step) const {
  if (!Available()) return Fail(Unavailable());
  if (std::optional<Repository> tx = store_->CurrentTx()) return step(*tx);
  std::optional<Repository> db = store_->DB();
  if (!db) return Fail(Unavailable());
  return write ? db->ImmediateTransaction(step) : db->Transaction(step);
}

Result<ListResult> Service::List(std::string_view user_id) const {
  const std::string user = Trim(user_id);
  if (user.empty()) return Fail(InvalidArgument(kMissingUser));
  if (!Available()) return Fail(Unavailable());
  ListResult out;
  ZX_RETURN_IF_ERROR(InTx(false, [&](const Repository& h) -> Status {
    // Live rows and deleted ids are read within one step and on one handle, not in two separate
    // transactions.
    ZX_ASSIGN_OR_RETURN(std::vector<model::CreationConversation> rows, store_->List(h, user));
    ZX_ASSIGN_OR_RETURN(out.deleted_ids, store_->ListDeletedIDs(h, user));
    out.conversations.reserve(rows.size());
    for (const model::CreationConversation& row : rows) {
      // One damaged live row fails the whole list, so its conversation is reported instead of
      // silently missing.
      ZX_ASSIGN_OR_RETURN(Record r, RecordFromRow(row));
      out.conversations.push_back(std::move(r));
    }
    return Ok();
  }));
  return out;
}

Result<Record> Service::Get(std::string_view user_id, std::string_view conversation_id) const {
  const std::string user = Trim(user_id);
  if (user.empty()) return Fail(InvalidArgument(kMissingUser));
  ZX_ASSIGN_OR_RETURN(std::string id, RequiredIDText(conversation_id, "对话"));
  if (!Available()) return Fail(Unavailable());
  Record out;
  ZX_RETURN_IF_ERROR(InTx(false, [&](const Repository& h) -> Status {
    auto row = store_->Get(h, user, id);
    if (!row) return IsMissing(row.error()) ? Fail(NotFoundError()) : zolvex::Fail(row.error());
    // A deleted conversation answers exactly like one that never existed.
    if (row->deleted) return Fail(NotFoundError());
    ZX_ASSIGN_OR_RETURN(out, RecordFromRow(*row));
    return Ok();
  }));
  return out;
}

// Saves a document against the revision the client last read, with 0 for a conversation it
// believes is new. Absent with 0 is inserted as revision 1; a row at 3 with 3 expected becomes 4;
// other combinations are conflicts, apart from the repeated save below.
Result<Record> Service::Put(std::string_view user_id, std::string_view conversation_id,
                            int64_t expected_revision, std::string_view document) const {
  const std::string user = Trim(user_id);
  if (user.empty()) return Fail(InvalidArgument(kMissingUser));
  if (expected_revision < 0) return Fail(InvalidArgument(kBadRevision));
  // Done before the transaction opens, so parsing a large body doesn't hold it, and a refused body
  // never reaches the store.
  ZX_ASSIGN_OR_RETURN(Normalized doc, NormalizeDocument(Trim(conversation_id), document));
  if (!Available()) return Fail(Unavailable());
  Record out;
  ZX_RETURN_IF_ERROR(InTx(true, [&](const Repository& h) -> Status {
    auto row = store_->Get(h, user, doc.id);
    const TimePoint now = clock_->Now();
    if (!row) {
      if (!IsMissing(row.error())) return zolvex::Fail(row.error());
      // The client read a revision that no longer has a row, so the conversation is not quietly
      // created again.
      if (expected_revision != 0) return Fail(Conflict());
      model::CreationConversation fresh;
      fresh.user_id = user;
      fresh.conversation_id = doc.id;
      fresh.revision = 1;
      fresh.document = doc.stored;
      fresh.created_at = now;
      fresh.updated_at = now;
      ZX_ASSIGN_OR_RETURN(bool added, store_->Insert(h, fresh));
      if (!added) return Fail(Conflict());
      out = RecordOf(fresh);
      return Ok();
    }
    // Tested before the revision, so even a matching revision can't bring a deleted conversation
    // back.
    if (row->deleted) return Fail(Deleted());
    if (row->revision == expected_revision) {
      // Moving the row keeps its owner, id and creation time. The row is spent afterwards, and
      // each path of this branch returns before it could be read again.
      model::CreationConversation next = std::move(*row);
      next.revision = expected_revision + 1;
      next.document = std::move(doc.stored);
      next.updated_at = now;
      ZX_ASSIGN_OR_RETURN(bool swapped,
                          store_->CompareAndSwap(h, user, doc.id, expected_revision, next));
      if (!swapped) return Fail(Conflict());
      out = RecordOf(std::move(next));
      return Ok();
    }
    // The same save answered once already (its answer was lost): the row
    // moved one revision past what the client read, to exactly this form.
    if (row->revision - 1 == expected_revision &&
        DocumentHash(row->document) == DocumentHash(doc.stored)) {
      // With 3 expected and the row at 4 holding the same content, the answer is revision 4.
      // Nothing is written, so revision and update time stay put.
      out = RecordOf(*row);
      return Ok();
    }
    return Fail(Conflict());
  }));
  return out;
}

// Marks the conversation as deleted instead of removing its row. Repeating the call is harmless: a
// row already marked is returned whatever revision was given, and its revision doesn't rise again.
Result<Record> Service::Delete(std::string_view user_id, std::string_view conversation_id,
                               int64_t expected_revision) const {
  const std::string user = Trim(user_id);
  if (user.empty()) return Fail(InvalidArgument(kMissingUser));
  ZX_ASSIGN_OR_RETURN(std::string id, RequiredIDText(conversation_id, "对话"));
  if (expected_revision < 0) return Fail(InvalidArgument(kBadRevision));
  if (!Available()) return Fail(Unavailable());
  Record out;
  ZX_RETURN_IF_ERROR(InTx(true, [&](const Repository& h) -> Status {
    auto row = store_->Get(h, user, id);
    const TimePoint now = clock_->Now();
    if (!row) {
      if (!IsMissing(row.error())) return zolvex::Fail(row.error());
      if (expected_revision != 0) return Fail(NotFoundError());
      // Deleting a conversation that was never stored still leaves a marked row, so a first save
      // arriving late is refused by Put with Deleted().
      model::CreationConversation tomb;
      tomb.user_id = user;
      tomb.conversation_id = id;
      tomb.revision = 1;
      tomb.document = "{}";
      tomb.deleted = true;
      tomb.created_at = now;
      tomb.updated_at = now;
      ZX_ASSIGN_OR_RETURN(bool added, store_->Insert(h, tomb));
      if (added) {
        out = RecordOf(tomb);
        return Ok();
      }
      // Another writer added the row first. If that was a deletion too, the wanted state is
      // reached and its record is the answer; a saved conversation is a conflict.
      auto again = store_->Get(h, user, id);
      if (again && again->deleted) {
        out = RecordOf(*again);
        return Ok();
      }
      return Fail(Conflict());
    }
    if (row->deleted) {
      out = RecordOf(*row);
      return Ok();
    }
    if (row->revision != expected_revision) return Fail(Conflict());
    // The document stays in the row; RecordOf keeps it out of the answer because of the deleted
    // mark.
    model::CreationConversation next = *row;
    next.deleted = true;
    next.revision = row->revision + 1;
    next.updated_at = now;
    ZX_ASSIGN_OR_RETURN(bool swapped, store_->CompareAndSwap(h, user, id, row->revision, next));
    if (!swapped) return Fail(Conflict());
    out = RecordOf(next);
    return Ok();
  }));
  return out;
}

// Writes a task's outcome into one message. The caller gives no revision, so the one read in the
// same step guards the swap, and the change applies to the latest stored document instead of a
// client's copy.
Result<Record> Service::AttachMessageResult(std::string_view user_id,
                                            const AttachInput& input) const {
  const std::string user = Trim(user_id);
  const std::string effect_key = Trim(input.effect_key);
  const std::string status = Trim(input.status);
  if (user.empty()) return Fail(InvalidArgument(kMissingUser));
  ZX_ASSIGN_OR_RETURN(std::string conversation_id, RequiredIDText(input.conversation_id, "对话"));
  ZX_ASSIGN_OR_RETURN(std::string message_id, RequiredIDText(input.message_id, "消息"));
  ZX_ASSIGN_OR_RETURN(std::string task_id, RequiredIDText(input.task_id, "任务"));
  if (!status.empty() &&
      std::find(std::begin(kStatuses), std::end(kStatuses), status) == std::end(kStatuses)) {
    return Fail(InvalidArgument("消息状态无效"));
  }
  std::vector<std::string> urls;
  for (const std::string& raw : input.result_urls) {
    std::string url = Trim(raw);
    if (url.empty()) continue;
    // One temporary address refuses the whole call, whereas a saved document's result list just
    // loses such entries.
    if (IsTempMediaBlob(url)) return Fail(InvalidArgument("结果不能包含临时媒体"));
    urls.push_back(std::move(url));
  }
  const std::string content = Trim(input.content);
  if (!Available()) return Fail(Unavailable());

  Record out;
  ZX_RETURN_IF_ERROR(InTx(true, [&](const Repository& h) -> Status {
    auto row = store_->Get(h, user, conversation_id);
    if (!row) return IsMissing(row.error()) ? Fail(NotFoundError()) : zolvex::Fail(row.error());
    if (row->deleted) return Fail(Deleted());

    auto parsed = ParseStored(row->document);
    if (!parsed || !parsed->is_object()) {
      return Fail(InvalidArgument("对话内容不是有效 JSON"));
    }
    json::object& doc = parsed->get_object();
    json::storage_ptr sp = doc.storage();
    json::object* message = nullptr;
    if (json::value* list = doc.if_contains("messages"); list && list->is_array()) {
      for (json::value& item : list->get_array()) {
        if (!item.is_object()) continue;
        if (Trim(FmtString(item.get_object().if_contains("id"))) == message_id) {
          message = &item.get_object();
          break;
        }
      }
    }
    if (message == nullptr) return Fail(NotFoundError());
    // Checked before the effect key, so a late result for a replaced task is refused even if it
    // was applied once before.
    if (!Contains(StringList(message->if_contains("taskIds")), task_id)) {
      return Fail(Error{409, "message_task_mismatch", "这条消息已经换了任务，不能再写入这次结果"});
    }
    std::vector<std::string> keys = StringList(message->if_contains("generationEffectKeys"));
    if (!effect_key.empty()) {
      // This key was applied already, so the row is returned untouched and the other inputs are
      // ignored. Without an effect key there is no such guard, and a repeated call writes another
      // revision.
      if (Contains(keys, effect_key)) {
        out = RecordOf(*row);
        return Ok();
      }
      // Stored in the same swap as the results, so a recorded key means that its results were
      // written too.
      keys.push_back(effect_key);
      (*message)["generationEffectKeys"] = StringArray(keys, sp);
    }
    if (!urls.empty()) {
      // Stored addresses keep their places and new ones follow: ["a"] with "a", "b", "b" gives
      // ["a","b"], because the list is searched again as it grows.
      std::vector<std::string> merged = StringList(message->if_contains("resultUrls"));
      for (const std::string& url : urls) {
        if (!Contains(merged, url)) merged.push_back(url);
      }
      (*message)["resultUrls"] = StringArray(merged, sp);
    }
    if (!status.empty()) (*message)["status"] = status;
    if (!content.empty()) (*message)["content"] = content;

    // Puts members added above into key order, so the hash Put takes of this row stays comparable
    // with that of a normalised save.
    std::string stored = StoredForm(*parsed);
    // This path doesn't pass NormalizeDocument, so the size limit has to be applied here as well.
    if (stored.size() > kMaxStoredBytes) return Fail(InvalidArgument("对话内容过大"));
    // Taken before the row is moved away, as the swap must name the revision that was read.
    const int64_t read_revision = row->revision;
    model::CreationConversation next = std::move(*row);
    next.revision = read_revision + 1;
    next.document = std::move(stored);
    next.updated_at = clock_->Now();
    ZX_ASSIGN_OR_RETURN(bool swapped,
                        store_->CompareAndSwap(h, user, conversation_id, read_revision, next));
    if (!swapped) return Fail(Conflict());
    out = RecordOf(std::move(next));
    return Ok();
  }));
  return out;
}

}  // namespace zolvex::conversation
