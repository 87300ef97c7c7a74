// A turn's change, derived from the operation receipts it left: which
// revisions it produced, which nodes and edges it created, updated and
// deleted, whether it replaced the whole document or touched the timeline,
// and which operations did it. Undo restores a canvas only while
// MatchesChange says the canvas still looks exactly as the turn left it and
// OperationsCoverSpan proves no other writer took a revision in between.
//
// Also the canvas document helpers the ledger shares: whole numbers and
// revisions read from JSON, the document hash and the references (assets,
// generation tasks) a document carries.
//
// Pure functions, safe from any thread.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/assistantturns/record.h"
#include "base/kernel/error.h"
#include "store/model/assistant_records.h"

namespace zolvex::assistantturns {

// The turn's change from its succeeded receipts in storage order; none when
// no receipt raised a revision.
Result<std::optional<Change>> ChangeFromReceipts(const std::vector<model::AgentOpRecord>& receipts,
                                                 const Record& record);

// Completes, for every entry that replaced the document, its hash, the
// changed top-level keys and the id lists from the two documents. `current`
// gives the canvas's current document by canvas id.
Status DeclareDocumentChanges(
    std::optional<Change>& change, const Record& record,
    const std::function<Result<std::string>(const std::string& zadavu_id)>& current);

// Whether `current` is `before` with exactly this change applied (ignoring
// "revision", "updatedAt" and "remoteContentHash").
bool MatchesChange(const boost::json::object& before, const boost::json::object& current,
                   const std::optional<Change>& change);

// A document as its JSON texts: its top-level members by key, and the
// entries of "nodes" and "connections" (unset when the member is missing or
// no array), each with its text id when it is an object that has one.
// Views into texts the caller keeps.
struct DocumentTexts {
  struct Entry {
    std::string_view text;
    std::optional<std::string_view> id;
  };
  std::map<std::string, std::string_view, std::less<>> members;
  std::optional<std::vector<Entry>> nodes, connections;
};

// MatchesChange of the documents these texts are: texts that are equal are
// equal values, and others are decoded and compared. Nullopt for a change
// that replaced the whole document, whose hash is taken over the decoded
// document.
std::optional<bool> MatchesChange(const DocumentTexts& before, const DocumentTexts& current,
                                  const std::optional<Change>& change);

// Whether the receipts of `op_ids` are exactly one succeeded receipt per id
// on the canvas, covering every revision of (before, after] once.
bool OperationsCoverSpan(const std::vector<model::AgentOpRecord>& receipts,
                         std::string_view zadavu_id, const std::vector<std::string>& op_ids,
                         int64_t before, int64_t after);

// SHA-256 of the document's hash form, in lower-case hexadecimal.
std::string DocumentHash(const boost::json::value& document);
// An integer, or a double that is a whole number; nothing else.
std::optional<int64_t> JsonWholeNumber(const boost::json::value& v);
// The top-level "revision" (a double truncated); 0 when there is none.
int64_t DocumentRevision(const boost::json::object& document);
// The asset ids of the document's media and the generation task ids of its
// nodes, each unique-sorted; empty lists for a document that does not parse.
std::pair<std::vector<std::string>, std::vector<std::string>> AssociatedReferences(
    std::string_view document);
// The same of a document already parsed.
std::pair<std::vector<std::string>, std::vector<std::string>> AssociatedReferences(
    const boost::json::object& document);

}  // namespace zolvex::assistantturns
