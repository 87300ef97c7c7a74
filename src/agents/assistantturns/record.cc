/*
 * Converts assistant turns between the in-memory record and the database row, where the nested
 * parts are stored as JSON text. Writing brings lists into one trimmed, sorted form without
 * duplicates and fills in defaults; reading applies the list form again and reports text that does
 * not decode as a corrupt turn. Encoders and decoders come in pairs that must agree on member
 * names, so a new field of a change, pin or snapshot has to go into both. The comparison of a
 * turn's scope uses the same forms, so requests that differ only in the order or spacing of their
 * ids match.
 */
#include "agents/assistantturns/record.h"

#include <algorithm>
#include <boost/json.hpp>
#include <set>

#include "agents/assistantturns/error.h"
#include "agents/assistantturns/json_members.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "workbench/canvas/document.h"

namespace zolvex::assistantturns {
namespace {

using members::Bool;
using members::Int;
using members::List;
using members::Text;

constexpr std::string_view kDefaultMode = model::kPermissionModeCanvas;

// Only an empty mode takes the default. Other text passes unchanged, even if unknown; reading a
// row tests it with KnownMode afterwards.
std::string ModeOrDefault(std::string_view mode) {
  return mode.empty() ? std::string(kDefaultMode) : std::string(mode);
}

bool KnownMode(std::string_view mode) {
  return mode == model::kPermissionModeCanvas || mode == model::kPermissionModeReadOnly ||
         mode == model::kPermissionModeFullAccess;
}

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// ---- Change

json::value ListOrNull(const std::vector<std::string>& list) {
  // An empty list becomes null rather than []. ChangeToJson uses this for the three id lists whose
  // keys it writes even when they hold nothing; its other lists leave the key out.
  if (list.empty()) return nullptr;
  json::array a;
  a.reserve(list.size());
  for (const std::string& s : list) a.emplace_back(json::string(s));
  return a;
}

json::array ListArray(const std::vector<std::string>& list) {
  json::array a;
  a.reserve(list.size());
  for (const std::string& s : list) a.emplace_back(json::string(s));
  return a;
}

// One string that is not UTF-8, at any depth, refuses the whole change. A text field added to
// Change has to be added here too, or it would reach the JSON writer untested.
bool ChangeTextsValid(const Change& c) {
  auto all = [](const std::vector<std::string>& l) {
    return std::all_of(l.begin(), l.end(), [](const std::string& s) { return IsValidUtf8(s); });
  };
  if (!IsValidUtf8(c.document_hash) || !IsValidUtf8(c.zadavu_id) || !all(c.updated_fields) ||
      !all(c.deleted_node_ids) || !all(c.deleted_edge_ids) || !all(c.created_node_ids) ||
      !all(c.updated_node_ids) || !all(c.created_edge_ids) || !all(c.operation_ids)) {
    return false;
  }
  return std::all_of(c.zadavu_changes.begin(), c.zadavu_changes.end(), ChangeTextsValid);
}

// Boost.JSON keeps members in the order they were inserted, so the order of these statements is
// the order in the object. Both revisions are written even when 0, while flags appear only when
// true.
json::object ChangeToJson(const Change& c) {
  json::object o;
  if (!c.document_hash.empty()) o["documentHash"] = c.document_hash;
  if (!c.updated_fields.empty()) o["updatedFields"] = ListArray(c.updated_fields);
  if (!c.zadavu_id.empty()) o["zadavuId"] = c.zadavu_id;
  if (!c.zadavu_changes.empty()) {
    json::array a;
    for (const Change& sub : c.zadavu_changes) a.emplace_back(ChangeToJson(sub));
    o["zadavuChanges"] = std::move(a);
  }
  if (!c.deleted_node_ids.empty()) o["deletedNodeIds"] = ListArray(c.deleted_node_ids);
  if (!c.deleted_edge_ids.empty()) o["deletedEdgeIds"] = ListArray(c.deleted_edge_ids);
  if (c.document_updated) o["documentUpdated"] = true;
  o["revisionBefore"] = c.revision_before;
  o["revisionAfter"] = c.revision_after;
  o["createdNodeIds"] = ListOrNull(c.created_node_ids);
  o["updatedNodeIds"] = ListOrNull(c.updated_node_ids);
  o["createdEdgeIds"] = ListOrNull(c.created_edge_ids);
  if (!c.operation_ids.empty()) o["operationIds"] = ListArray(c.operation_ids);
  if (c.timeline_updated) o["timelineUpdated"] = true;
  return o;
}

// Fills c as it goes and can leave it half filled when it answers false, so the caller must then
// drop it.
bool ChangeFromJson(const json::value& v, Change& c) {
  if (!v.is_object()) return false;
  const json::object& o = v.get_object();
  if (!Text(o, "documentHash", c.document_hash) || !List(o, "updatedFields", c.updated_fields) ||
      !Text(o, "zadavuId", c.zadavu_id) || !List(o, "deletedNodeIds", c.deleted_node_ids) ||
      !List(o, "deletedEdgeIds", c.deleted_edge_ids) ||
      !Bool(o, "documentUpdated", c.document_updated) ||
      !Int(o, "revisionBefore", c.revision_before) || !Int(o, "revisionAfter", c.revision_after) ||
      !List(o, "createdNodeIds", c.created_node_ids) ||
      !List(o, "updatedNodeIds", c.updated_node_ids) ||
      !List(o, "createdEdgeIds", c.created_edge_ids) || !List(o, "operationIds", c.operation_ids) ||
      !Bool(o, "timelineUpdated", c.timeline_updated)) {
    return false;
  }
  const json::value* subs = o.if_contains("zadavuChanges");
  // No "zadavuChanges" and a null one both mean no nested changes. Any other value must be an
  // array, and each item must itself read as a change, so a null item refuses the whole.
  if (subs != nullptr && !subs->is_null()) {
    if (!subs->is_array()) return false;
    for (const json::value& item : subs->get_array()) {
      Change sub;
      if (!ChangeFromJson(item, sub)) return false;
      c.zadavu_changes.push_back(std::move(sub));
    }
  }
  return true;
}

// ---- Pins

json::object PinToJson(const skills::Pin& p) {
  // The first three members make up the pin's identity and are written even when empty. Name and
  // version only describe it, as SkillPinIdentities shows, and are left out when empty.
  json::object o;
  o["skillId"] = p.skill_id;
  o["versionId"] = p.version_id;
  o["contentHash"] = p.content_hash;
  if (!p.skill_name.empty()) o["skillName"] = p.skill_name;
  if (!p.version.empty()) o["version"] = p.version;
  return o;
}

// Judges only the kinds of the members; DecodeSkillPins has ValidatePin check the pin's contents
// afterwards.
bool PinFromJson(const json::value& v, skills::Pin& p) {
  if (!v.is_object()) return false;
  const json::object& o = v.get_object();
  return Text(o, "skillId", p.skill_id) && Text(o, "versionId", p.version_id) &&
         Text(o, "contentHash", p.content_hash) && Text(o, "skillName", p.skill_name) &&
         Text(o, "version", p.version);
}

// ---- Snapshots

// Each snapshot's document goes in as the text it is, once it is checked
// to be JSON: parsing and writing a canvas of megabytes again for every
// save of the turn would cost more than the save. The decode reads the
// whole text back and writes each document in the writer's form, so what
// a reader gets is the same as when the documents went in rewritten.
Result<std::string> EncodeSnapshots(const std::map<std::string, ZadavuSnapshot>& snapshots) {
  // No snapshots are stored as the text null, which DecodeSnapshots reads back as an empty map.
  if (snapshots.empty()) return std::string("null");
  std::string out = "{";
  for (const auto& [id, snap] : snapshots) {
    // The text starts as a single brace, so a length above 1 means an entry has been written and a
    // comma is due.
    if (out.size() > 1) out.push_back(',');
    // The id is escaped as a JSON string, while the document goes in raw below, so its validation
    // is what keeps the whole text readable. One canvas "c1" at revision 3 with a blank document
    // gives {"c1":{"revisionBefore":3,"document":null}}.
    AppendJsonString(out, id);
    out += ":{\"revisionBefore\":";
    out += std::to_string(snap.revision_before);
    out += ",\"document\":";
    // A blank document cannot stand as a JSON value, so it is stored as null and comes back as
    // empty text; spaces alone are not kept.
    if (TrimSpace(snap.document).empty()) {
      out += "null";
    } else if (Status valid = canvas::ValidateJson(snap.document); !valid) {
      return Fail(zolvex::Error::Wrap("turn snapshot of " + id, valid.error()));
    } else {
      out += snap.document;
    }
    out.push_back('}');
  }
  out.push_back('}');
  return out;
}

Result<std::map<std::string, ZadavuSnapshot>> DecodeSnapshots(std::string_view text) {
  std::map<std::string, ZadavuSnapshot> out;
  // Blank text and a JSON null both mean that the turn has no snapshots, and neither is an error.
  if (TrimSpace(text).empty()) return out;
  auto parsed = ParseJson(text);
  if (!parsed) return Fail(CorruptTurn(&parsed.error()));
  if (parsed->is_null()) return out;
  if (!parsed->is_object()) return Fail(CorruptTurn());
  for (const auto& member : parsed->get_object()) {
    if (member.value().is_null()) {
      // The subscript alone creates a default snapshot, so the canvas id stays in the map although
      // nothing was stored for it.
      out[std::string(member.key())];
      continue;
    }
    if (!member.value().is_object()) return Fail(CorruptTurn());
    const json::object& s = member.value().get_object();
    ZadavuSnapshot snap;
    if (!Int(s, "revisionBefore", snap.revision_before)) return Fail(CorruptTurn());
    if (const json::value* doc = s.if_contains("document"); doc != nullptr && !doc->is_null()) {
      snap.document = WriteJson(*doc);
    }
    out[std::string(member.key())] = std::move(snap);
  }
  return out;
}

}  // namespace

std::string PermissionModeOrDefault(std::string_view mode) { return ModeOrDefault(mode); }

// Answers empty text for an id that does not qualify, so callers must test for that. " 0af3 "
// gives "0af3", while "0AF3" and anything over 64 characters after trimming give empty text.
std::string NormalizeTurnID(std::string_view id) {
  std::string_view t = TrimSpace(id);
  if (t.empty() || t.size() > 64 || !std::all_of(t.begin(), t.end(), IsLowerHex)) return {};
  return std::string(t);
}

// Trimming comes before sorting so that " b" and "b" become equal, and sorting before std::unique
// because that removes only neighbours. The list " b", "a", "b", "" gives a, b.
std::vector<std::string> UniqueSorted(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const std::string& s : list) {
    std::string_view t = TrimSpace(s);
    if (!t.empty()) out.emplace_back(t);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Compares the lists as sets of trimmed ids: b, a, a equals a, b.
bool EqualStringLists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return UniqueSorted(a) == UniqueSorted(b);
}

// Normalised before encoding, so lists that EqualStringLists calls equal give the same stored
// text.
std::string EncodeStringList(const std::vector<std::string>& list) {
  return model::EncodeTurnIDList(UniqueSorted(list));
}

Result<std::vector<std::string>> DecodeStringList(std::string_view text) {
  auto decoded = model::DecodeTurnIDList(text);
  if (!decoded) return Fail(CorruptTurn(&decoded.error()));
  return UniqueSorted(*decoded);
}

// The texts are checked before any JSON is built, so a change with bad bytes fails on saving
// instead of producing a row that cannot be read back.
Result<std::string> EncodeChange(const Change& change) {
  if (!ChangeTextsValid(change)) return Fail("assistant turn change holds text that is not UTF-8");
  return WriteJson(ChangeToJson(change));
}

// Text holding a JSON null is corrupt here, since a change must be an object. A turn without a
// change has blank text, which RecordFromRow tests for before calling this.
Result<Change> DecodeChange(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed) return Fail(CorruptTurn(&parsed.error()));
  Change c;
  if (!ChangeFromJson(*parsed, c)) return Fail(CorruptTurn());
  return c;
}

// Works on a copy and leaves the given pins as they were. The stable sort keeps pins with the same
// skill id in the order they came.
std::vector<skills::Pin> SortedSkillPins(const std::vector<skills::Pin>& pins) {
  std::vector<skills::Pin> out = pins;
  std::stable_sort(out.begin(), out.end(), [](const skills::Pin& a, const skills::Pin& b) {
    return a.skill_id < b.skill_id;
  });
  return out;
}

// Clears the name and version text, so two pins count as equal when skill id, version id and
// content hash agree, even if the skill was renamed.
std::vector<skills::Pin> SkillPinIdentities(const std::vector<skills::Pin>& pins) {
  std::vector<skills::Pin> out = SortedSkillPins(pins);
  for (skills::Pin& p : out) {
    p.skill_name.clear();
    p.version.clear();
  }
  return out;
}

std::string EncodeSkillPins(const std::vector<skills::Pin>& pins) {
  json::array a;
  for (const skills::Pin& p : SortedSkillPins(pins)) a.emplace_back(PinToJson(p));
  return WriteJson(a);
}

Result<std::vector<skills::Pin>> DecodeSkillPins(std::string_view text) {
  std::vector<skills::Pin> out;
  if (TrimSpace(text).empty()) return out;
  auto parsed = ParseJson(text);
  if (!parsed) return Fail(CorruptTurn(&parsed.error()));
  if (parsed->is_null()) return out;
  if (!parsed->is_array()) return Fail(CorruptTurn());
  std::set<std::string> seen;
  for (const json::value& item : parsed->get_array()) {
    skills::Pin p;
    if (!PinFromJson(item, p)) return Fail(CorruptTurn());
    if (auto valid = skills::ValidatePin(p); !valid) return Fail(CorruptTurn(&valid.error()));
    // A skill may be pinned once per turn. insert() answers false in second for a repeated skill
    // id, and the whole list is then refused rather than one of the two being chosen.
    if (!seen.insert(p.skill_id).second) return Fail(CorruptTurn());
    out.push_back(std::move(p));
  }
  return SortedSkillPins(out);
}

// Modes are compared after the default is filled in, so an empty mode matches an explicit canvas
// mode. Ids match in any order, and pins by identity alone.
bool Record::SameBeginScope(std::string_view user, std::string_view zadavu,
                            const Input& input) const {
  return user_id == user && zadavu_id == zadavu &&
         ModeOrDefault(permission_mode) == ModeOrDefault(input.permission_mode) &&
         EqualStringLists(selected_node_ids, input.selected_node_ids) &&
         EqualStringLists(referenced_asset_ids, input.asset_ids) &&
         EqualStringLists(referenced_zadavu_ids, input.zadavu_ids) &&
         SkillPinIdentities(skill_pins) == SkillPinIdentities(input.skill_pins);
}

// The given time becomes updated_at on every conversion. Encoding the snapshots or the change can
// fail, and then no row is answered.
Result<model::AssistantTurn> RecordToModel(TimePoint now, const Record& r) {
  model::AssistantTurn row;
  row.skill_pins_json = EncodeSkillPins(r.skill_pins);
  ZX_ASSIGN_OR_RETURN(row.zadavu_snapshots_json, EncodeSnapshots(r.zadavu_snapshots));
  row.permission_mode = ModeOrDefault(r.permission_mode);
  // A blank state is stored as settled, while any other text is kept untrimmed.
  row.state = TrimSpace(r.state).empty() ? std::string(model::kTurnStateSettled) : r.state;
  row.selected_node_ids = UniqueSorted(r.selected_node_ids);
  row.referenced_asset_ids = UniqueSorted(r.referenced_asset_ids);
  row.referenced_zadavu_ids = UniqueSorted(r.referenced_zadavu_ids);
  row.associated_asset_ids = UniqueSorted(r.associated_asset_ids);
  row.associated_task_ids = UniqueSorted(r.associated_task_ids);
  row.continuation_invalidated = r.continuation_invalidated;
  row.generation_authorization_json = r.generation_authorization_json;
  row.durable_native_sources = r.durable_native_sources;
  row.durable_session_id = r.durable_session_id;
  row.turn_id = r.turn_id;
  row.user_id = r.user_id;
  row.zadavu_id = r.zadavu_id;
  row.revision_before = r.revision_before;
  row.undone = r.undone;
  row.document = r.document;
  row.updated_at = now;
  // A default TimePoint means the record has not been saved yet. A record read from a row carries
  // its created_at, so saving it again keeps the first time.
  row.created_at = r.created_at == TimePoint{} ? now : r.created_at;
  // A record without a change leaves the row's change text as a new row has it.
  if (r.change) {
    auto encoded = EncodeChange(*r.change);
    if (!encoded) return Fail(zolvex::Error::Wrap("assistant turn " + r.turn_id, encoded.error()));
    row.change_json = std::move(*encoded);
  }
  return row;
}

namespace {

// The record of the row, taking `document` (the row's document, or a copy
// of it) as its own; `parsed`, when given, as RecordFromModel says.
Result<Record> RecordFromRow(const model::AssistantTurn* row, std::string document,
                             std::optional<json::value>* parsed = nullptr,
                             const json::storage_ptr* storage = nullptr,
                             bool document_checked = false) {
  Record r;
  // The row layer has read the id lists already; they are unique-sorted
  // here once more, since an older writer may not have trimmed them.
  ZX_ASSIGN_OR_RETURN(r.skill_pins, DecodeSkillPins(row->skill_pins_json));
  r.continuation_invalidated = row->continuation_invalidated;
  r.generation_authorization_json = row->generation_authorization_json;
  r.durable_native_sources = row->durable_native_sources;
  r.durable_session_id = row->durable_session_id;
  r.turn_id = row->turn_id;
  r.user_id = row->user_id;
  r.zadavu_id = row->zadavu_id;
  r.revision_before = row->revision_before;
  r.created_at = row->created_at;
  r.state = row->state;
  r.undone = row->undone;
  r.permission_mode = ModeOrDefault(row->permission_mode);
  r.selected_node_ids = UniqueSorted(row->selected_node_ids);
  r.referenced_asset_ids = UniqueSorted(row->referenced_asset_ids);
  r.referenced_zadavu_ids = UniqueSorted(row->referenced_zadavu_ids);
  r.associated_asset_ids = UniqueSorted(row->associated_asset_ids);
  r.associated_task_ids = UniqueSorted(row->associated_task_ids);
  // Tested after the default is filled in, so a row with an empty mode reads as canvas, while an
  // unknown mode makes the turn corrupt.
  if (!KnownMode(r.permission_mode)) return Fail(CorruptTurn());
  ZX_ASSIGN_OR_RETURN(r.zadavu_snapshots, DecodeSnapshots(row->zadavu_snapshots_json));
  // A blank document is neither checked nor copied: the record's document stays empty, and the
  // caller's parsed value is left untouched.
  if (!TrimSpace(document).empty()) {
    // Checked without building the document of megabytes, unless the
    // caller wants it built; a refusal is told as the parse tells it.
    if (parsed != nullptr) {
      // The value is built in the caller's storage when one is given, and in Boost.JSON's default
      // storage otherwise.
      auto doc =
          ParseJson(document, {.storage = storage != nullptr ? *storage : json::storage_ptr()});
      if (!doc) return Fail(CorruptTurn(&doc.error()));
      // Constructing in place by move keeps the value in the storage it was parsed into. Assigning
      // to a value held in another storage would copy the whole document.
      parsed->emplace(std::move(*doc));
    } else if (!document_checked && !canvas::ValidateJson(document)) {
      // The validator's answer is used only as yes or no, so a refused document is parsed to get
      // the error to report. If the parse accepts it after all, the document is taken.
      // document_checked skips both, on the caller's word.
      auto doc = ParseJson(document);
      if (!doc) return Fail(CorruptTurn(&doc.error()));
    }
    r.document = std::move(document);
  }
  if (!TrimSpace(row->change_json).empty()) {
    ZX_ASSIGN_OR_RETURN(r.change, DecodeChange(row->change_json));
  }
  return r;
}

}  // namespace

Result<Record> RecordFromModel(const model::AssistantTurn* row) {
  // A null row gives an empty record, not an error, so callers that must tell the two apart have
  // to test the pointer themselves.
  if (row == nullptr) return Record{};
  return RecordFromRow(row, row->document);
}

Result<Record> RecordFromModel(model::AssistantTurn&& row, std::optional<json::value>* parsed,
                               const json::storage_ptr* storage, bool document_checked) {
  // Taken out of the row first, so a canvas of megabytes is not copied. RecordFromRow reads the
  // other members through the pointer and must not use row->document, which has been moved from by
  // then.
  std::string document = std::move(row.document);
  return RecordFromRow(&row, std::move(document), parsed, storage, document_checked);
}

}  // namespace zolvex::assistantturns
