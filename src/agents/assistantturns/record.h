// The trusted in-memory form of one assistant turn, the ledger's unit: who
// opened it on which canvas, with which permission mode and skill pins, what
// it may reference, the canvas document when it began (and per written
// canvas an undo snapshot), whether it is open, the change it made and
// whether it was undone. RecordFromModel and RecordToModel map it to and
// from its `assistant_turns` row; every stored form (id lists, pins,
// snapshots, change) is checked on the way in, so a row that decodes is one
// the ledger may act on, and one that does not is "turn_file_corrupt" with
// the row left as it is.
//
// Also the id and list helpers the ledger's begin, extend, scope and skill
// context compare with.
//
// Plain values and pure functions: safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/skills/agent.h"
#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "store/model/assistant_records.h"

namespace boost::json {
class storage_ptr;
class value;
}  // namespace boost::json

namespace zolvex::assistantturns {

// The id after trimming when it is 1 to 64 lower-case hexadecimal
// characters, else "".
std::string NormalizeTurnID(std::string_view id);
// Each entry trimmed, blanks and duplicates dropped, ascending byte order.
std::vector<std::string> UniqueSorted(const std::vector<std::string>& list);
// Equal after UniqueSorted of both.
bool EqualStringLists(const std::vector<std::string>& a, const std::vector<std::string>& b);

// The mode, or "zadavu" when it is empty.
std::string PermissionModeOrDefault(std::string_view mode);

// The stored text of an id list: "" when the unique-sorted list is empty,
// else its JSON array.
std::string EncodeStringList(const std::vector<std::string>& list);
// Blank text is the empty list; otherwise a JSON array of strings, answered
// unique-sorted; anything else is "turn_file_corrupt".
Result<std::vector<std::string>> DecodeStringList(std::string_view text);

// The canvas as it was just before a turn first wrote to it.
struct ZadavuSnapshot {
  int64_t revision_before = 0;  // "revisionBefore"
  std::string document;         // "document", raw JSON

  bool operator==(const ZadavuSnapshot&) const = default;
};

// The canvas change a turn made. JSON keys in this order; "documentHash",
// "updatedFields", "zadavuId", "zadavuChanges", "deletedNodeIds",
// "deletedEdgeIds", "documentUpdated", "operationIds" and "timelineUpdated"
// are left out when empty or false, the others always written (an empty
// list as null).
struct Change {
  std::string document_hash;
  std::vector<std::string> updated_fields;
  std::string zadavu_id;
  std::vector<Change> zadavu_changes;
  std::vector<std::string> deleted_node_ids;
  std::vector<std::string> deleted_edge_ids;
  bool document_updated = false;
  int64_t revision_before = 0;
  int64_t revision_after = 0;
  std::vector<std::string> created_node_ids;
  std::vector<std::string> updated_node_ids;
  std::vector<std::string> created_edge_ids;
  std::vector<std::string> operation_ids;
  bool timeline_updated = false;

  bool operator==(const Change&) const = default;
};

// Fails when a text of the change is not UTF-8, which the stored form could
// not keep as it is.
Result<std::string> EncodeChange(const Change& change);
// "turn_file_corrupt" unless the text is a change object.
Result<Change> DecodeChange(std::string_view text);

// What a turn is opened or extended with.
struct Input {
  std::string permission_mode;
  std::vector<std::string> selected_node_ids;
  std::vector<std::string> asset_ids;
  std::vector<std::string> zadavu_ids;
  std::vector<skills::Pin> skill_pins;
  // The agent host's conversation a new turn opens bound to, when the
  // caller knows it already (empty: the host binds it later).
  std::string durable_session_id;
};

struct Record {
  // Set only when continuations are cancelled; RecordToModel copies it and
  // the turn store never saves it.
  bool continuation_invalidated = false;
  // Carried through unchanged; only the production code writes it.
  std::string generation_authorization_json;
  std::string durable_native_sources;
  std::string durable_session_id;
  std::string permission_mode;
  std::map<std::string, ZadavuSnapshot> zadavu_snapshots;
  std::string turn_id;
  std::string user_id;
  std::string zadavu_id;
  int64_t revision_before = 0;
  TimePoint created_at{};
  std::string state;
  std::vector<std::string> selected_node_ids;
  std::vector<std::string> referenced_asset_ids;
  std::vector<std::string> referenced_zadavu_ids;
  std::vector<std::string> associated_asset_ids;
  std::vector<std::string> associated_task_ids;
  std::vector<skills::Pin> skill_pins;
  bool undone = false;
  std::optional<Change> change;
  std::string document;  // raw JSON; empty once pruned

  // The same user, canvas, permission mode (empty as "zadavu"), selected
  // nodes, referenced assets and canvases (as EqualStringLists) and pins
  // (by identity, element by element) as the input.
  bool SameBeginScope(std::string_view user_id, std::string_view zadavu_id,
                      const Input& input) const;
};

// A new list sorted by skill id; the input is not changed.
std::vector<skills::Pin> SortedSkillPins(const std::vector<skills::Pin>& pins);
// SortedSkillPins with each pin reduced to its skill, version and hash.
std::vector<skills::Pin> SkillPinIdentities(const std::vector<skills::Pin>& pins);
// The stored pin list: a JSON array ("[]" when empty), sorted by skill id.
std::string EncodeSkillPins(const std::vector<skills::Pin>& pins);
// Blank is none; otherwise a JSON array of valid pins with distinct skill
// ids, answered sorted; anything else is "turn_file_corrupt".
Result<std::vector<skills::Pin>> DecodeSkillPins(std::string_view text);

// The row of a record, stamped `now` (also its creation time when the
// record has none). A change that cannot be encoded is an error rather than
// a row whose turn could no longer be undone.
Result<model::AssistantTurn> RecordToModel(TimePoint now, const Record& record);
// The record of a row; every decoding failure is "turn_file_corrupt". An
// absent row is the empty record.
Result<Record> RecordFromModel(const model::AssistantTurn* row);
// The same, taking the row's document instead of copying it. With `parsed`,
// the document is checked by parsing it whole, into `storage`, and the
// value left in `*parsed` (empty for a blank document): for a caller that
// reads it decoded anyway. Without `parsed`, `document_checked` says the
// caller has found the document to be valid JSON already.
Result<Record> RecordFromModel(model::AssistantTurn&& row,
                               std::optional<boost::json::value>* parsed = nullptr,
                               const boost::json::storage_ptr* storage = nullptr,
                               bool document_checked = false);

}  // namespace zolvex::assistantturns
