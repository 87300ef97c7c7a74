// The record of every canvas write that passed the registry: which
// operation moved which canvas from which revision to which, the nodes and
// edges it created, changed or removed, and a one-line summary. Writes from
// outside the page and the assistant (an outside agent, or a manual caller
// presenting the owner token) are external: their records keep the whole
// document before and after, can be listed and undone. Every other record
// is internal, stored without documents, and only explains conflicts.
//
// Records live as rows of agent_op_records ("external-write:" + op id,
// status "write:active", "write:undone" or "write:internal"), written in the
// transaction of their write. Pure functions and store calls; safe from any
// thread.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/ops/registry.h"
#include "base/kernel/clock.h"
#include "base/kernel/error.h"

namespace zolvex::ops {

inline constexpr std::string_view kExternalWriteOp = "zadavu.external.write";
inline constexpr std::string_view kExternalWritePrefix = "external-write:";
inline constexpr int kExternalWriteListLimit = 50;

struct ZadavuNodeRef {
  std::string id;
  std::string title;
  std::string type;
  std::string change;  // "created", "updated", "deleted"
};

struct ExternalZadavuWrite {
  std::string op_id;
  std::string zadavu_id;
  std::string op;
  std::string caller_kind;
  std::string client_id;
  std::string client_label;
  std::string turn_id;
  int64_t revision_before = 0;
  int64_t revision_after = 0;
  std::string summary;
  std::vector<std::string> changed_node_ids;
  std::vector<std::string> created_node_ids;
  std::vector<std::string> updated_node_ids;
  std::vector<std::string> deleted_node_ids;
  std::vector<std::string> created_edge_ids;
  std::vector<std::string> deleted_edge_ids;
  bool timeline_updated = false;
  bool document_updated = false;
  std::vector<ZadavuNodeRef> modified_nodes;
  std::string before_document;  // raw JSON; empty when not kept
  std::string after_document;
  bool undone = false;
  int64_t undone_revision = 0;
  TimePoint created_at{};
  TimePoint updated_at{};

  bool IsExternal() const;
  // The record as it leaves the system: no documents, changedNodeIds always
  // a list.
  boost::json::object PublicView() const;
  boost::json::object ToJson() const;
  // The stored form: the public view, with the two documents spliced in
  // unparsed when `with_documents`.
  std::string StoredText(bool with_documents) const;
  // StoredText written into `out` in place of what it held, for a caller
  // that keeps the buffer from one record to the next.
  void StoredTextInto(bool with_documents, std::string& out) const;
  static Result<ExternalZadavuWrite> FromJson(std::string_view text);
};

// The record of a write, or nullopt when the ids are blank, a document is
// missing or not an object, or the revision did not advance. The record
// keeps the documents it is given. `after_decoded` and `before_decoded`,
// when not null, are `after` and `before` decoded, read in place of a parse
// of them. `edit`, when not null with `before_decoded` and without
// `after_decoded`, is how `after` differs from `before_decoded`: the
// changes follow from it while its node is the only one of its id, and
// `after` is parsed otherwise.
std::optional<ExternalZadavuWrite> BuildZadavuWriteRecord(
    std::string_view op_id, std::string_view op, std::string_view zadavu_id,
    std::string_view turn_id, const Caller& caller, std::string before, std::string after,
    TimePoint now, const boost::json::object* after_decoded = nullptr,
    const boost::json::object* before_decoded = nullptr, const NodeEdit* edit = nullptr);
std::optional<ExternalZadavuWrite> BuildZadavuCreateWriteRecord(
    std::string_view op_id, std::string_view zadavu_id, std::string_view turn_id,
    std::string document, const Caller& caller, TimePoint now);

// Stores or updates the record's journal row; nothing without a
// transaction or without ids.
Status UpsertZadavuWriteInTx(const repository::Repository& tx, std::string_view user_id,
                             const ExternalZadavuWrite& record);

// The user's external records, newest first, at most 50; of one canvas when
// zadavu_id is not blank.
Result<std::vector<ExternalZadavuWrite>> ListExternalZadavuWrites(const Store& store,
                                                                  std::string_view user_id,
                                                                  std::string_view zadavu_id);

// The node changes from `before` to `after`: created and updated nodes in
// the later order, then deleted ones in the earlier order. Nodes compare as
// JSON values, so neither key order nor a node's place in the list counts.
std::vector<ZadavuNodeRef> DiffZadavuNodes(const boost::json::object& before,
                                           const boost::json::object& after);

// The one-line summary of the changed nodes, edges and timeline.
std::string SummarizeZadavuWrite(std::string_view op, const std::vector<ZadavuNodeRef>& nodes,
                                 bool edges_changed, bool timeline_changed);

// The registry's record hooks over the functions above, reading the time
// from clock.
WriteRecordHooks DefaultWriteRecordHooks(const Clock& clock);

// The handler of zadavu.external.write.list.
Result<boost::json::value> OpExternalWriteList(OpContext& ctx, std::string_view params);

}  // namespace zolvex::ops
