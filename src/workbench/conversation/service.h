// The conversation service: the creation assistant's conversations of each
// user, one row per conversation id holding its stored document under a
// revision, with deletion kept as a final tombstone. Every write is a
// compare-and-swap of the revision that was read, and every write can be
// repeated safely: a save that already landed is recognised by the hash of
// its stored form, deleting a tombstone answers the tombstone, and a task
// result written into a message is recognised by its effect key.
//
// Each operation does its reads and its write in one transaction: its own,
// or the caller's when the service was bound to it with WithTx (the output
// binding writes a result inside its own transaction that way).
//
// Threading contract: a Service is an immutable value; New, WithRepository
// and WithTx make new values. One over the workspace repository may serve
// any number of threads at once; one bound to a transaction belongs to the
// thread running that transaction.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "store/model/assistant_records.h"
#include "store/repository/core/repository.h"
#include "workbench/conversation/document.h"

namespace zolvex::conversation {

// The table operations the service works through. Every call names the
// handle it runs on.
class Store {
 public:
  virtual ~Store() = default;
  // True when the store can reach the database.
  virtual bool Available() const = 0;
  // A store of the same kind bound to the transaction `tx`.
  virtual std::shared_ptr<const Store> BoundTo(const repository::Repository& tx) const = 0;
  // The bound transaction, or none.
  virtual std::optional<repository::Repository> CurrentTx() const = 0;
  // The bound transaction, else the repository's own handle, else none.
  virtual std::optional<repository::Repository> DB() const = 0;
  // repository::kErrNotFound when there is no row.
  virtual Result<model::CreationConversation> Get(const repository::Repository& h,
                                                  const std::string& user_id,
                                                  const std::string& conversation_id) const = 0;
  // Live rows, most recently updated first.
  virtual Result<std::vector<model::CreationConversation>> List(
      const repository::Repository& h, const std::string& user_id) const = 0;
  virtual Result<std::vector<std::string>> ListDeletedIDs(const repository::Repository& h,
                                                          const std::string& user_id) const = 0;
  // False when a row with the key already exists.
  virtual Result<bool> Insert(const repository::Repository& h,
                              model::CreationConversation& row) const = 0;
  // False when the stored revision is not `expected_revision`.
  virtual Result<bool> CompareAndSwap(const repository::Repository& h, const std::string& user_id,
                                      const std::string& conversation_id, int64_t expected_revision,
                                      const model::CreationConversation& row) const = 0;
};

// The store over the creation conversation table.
std::shared_ptr<const Store> NewTableStore(const repository::Repository* repo);

// What every operation answers.
struct Record {
  std::string id;
  int64_t revision = 0;
  TimePoint updated_at{};
  bool deleted = false;
  std::string document;  // the stored form; empty for a tombstone
};

// {"id","revision","updatedAt","deleted" (only when true),"document" (the
// stored document embedded, left out when empty)}.
boost::json::value RecordValue(const Record& record);

struct ListResult {
  std::vector<Record> conversations;
  std::vector<std::string> deleted_ids;
};

// {"conversations":[...],"deletedIds":[...]}, both never null.
boost::json::value ListResultValue(const ListResult& result);

// A task result to write into a conversation message.
struct AttachInput {
  std::string conversation_id;
  std::string message_id;
  std::string task_id;                   // must be among the message's "taskIds"
  std::string effect_key;                // the write's idempotency key; may be empty
  std::vector<std::string> result_urls;  // merged into "resultUrls"
  std::string status;                    // "" leaves the message's status
  std::string content;                   // blank leaves the message's content
};

class Service {
 public:
  // An unavailable service.
  Service() = default;
  // A service over the repository (absent: unavailable) whose writes take
  // their times from `clock`, which must outlive it.
  static Service New(const repository::Repository* repo, const Clock& clock = RealClock());
  // A service over another store (tests).
  static Service WithStore(std::shared_ptr<const Store> store, const Clock& clock = RealClock());

  // A copy over another repository with the same clock.
  Service WithRepository(const repository::Repository* repo) const;
  // A copy whose every operation runs inside the caller's transaction
  // `tx`, which commits or rolls back the work.
  Service WithTx(const repository::Repository& tx) const;
  bool Available() const;

  Result<ListResult> List(std::string_view user_id) const;
  Result<Record> Get(std::string_view user_id, std::string_view conversation_id) const;
  // Saves `document` (the page's raw JSON) over `expected_revision`; an
  // empty conversation id takes the document's own.
  Result<Record> Put(std::string_view user_id, std::string_view conversation_id,
                     int64_t expected_revision, std::string_view document) const;
  Result<Record> Delete(std::string_view user_id, std::string_view conversation_id,
                        int64_t expected_revision) const;
  Result<Record> AttachMessageResult(std::string_view user_id, const AttachInput& input) const;

 private:
  Status InTx(bool write, const std::function<Status(const repository::Repository&)>& step) const;

  std::shared_ptr<const Store> store_;
  const Clock* clock_ = &RealClock();
};

// The errors the service answers besides those of NormalizeDocument.
Error Unavailable();
Error NotFoundError();
Error Conflict();
Error Deleted();

}  // namespace zolvex::conversation
