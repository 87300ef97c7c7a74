/*
 * Declares how this group's records map to SQLite columns and builds the trigger SQL that keeps
 * one derived column true. Each Table() builds its TableDef once, in a function-local static, from
 * pointers to the struct's members. A column whose stored form differs from its plain field takes
 * a FieldOps set from the helpers here, which turn the field into text, a number or NULL and back.
 * The trigger statements tie assistant_turns.has_op_records to the rows of agent_op_records, and a
 * refill statement recomputes it for the whole table. AppendAssistantTables hands the declarations
 * to the registry.
 */
#include "store/model/assistant_records.h"

#include <algorithm>
#include <boost/json.hpp>

#include "base/kernel/json.h"
#include "base/kernel/utf8.h"

namespace zolvex::model {

using sqldb::Col;
using sqldb::Define;
using sqldb::FieldOps;
using sqldb::Index;
using sqldb::kNoJson;
using sqldb::Stmt;
using sqldb::TableDef;
using sqldb::Value;

// Gives one text for one set of ids: the list is taken by value, sorted and stripped of repeats,
// so b, a, b and a, b both become ["a","b"]. The order the caller had does not survive a write and
// a read.
std::string EncodeTurnIDList(std::vector<std::string> ids) {
  // No ids is stored as empty text rather than "[]"; DecodeTurnIDList reads either one back as an
  // empty list.
  if (ids.empty()) return {};
  std::sort(ids.begin(), ids.end());
  // std::unique drops only neighbouring repeats, so it relies on the sort just before it.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  json::array out;
  out.reserve(ids.size());
  for (std::string& id : ids) out.emplace_back(json::string(id));
  return WriteJson(out);
}

// Accepts what EncodeTurnIDList writes and any other JSON list of strings, keeping the stored
// order and any repeats. One item of another type fails the whole list, so a caller gets all the
// ids or an error, not a part of them.
Result<std::vector<std::string>> DecodeTurnIDList(std::string_view text) {
  std::vector<std::string> out;
  if (TrimSpace(text).empty()) return out;
  auto parsed = ParseJson(text);
  // Text that does not parse and JSON of another shape, such as null or {}, end in the same error;
  // the parser's own message is not passed on.
  if (!parsed || !parsed->is_array()) return Fail(kErrTurnListCorrupt);
  out.reserve(parsed->get_array().size());
  for (const json::value& item : parsed->get_array()) {
    if (!item.is_string()) return Fail(kErrTurnListCorrupt);
    out.emplace_back(item.get_string());
  }
  return out;
}

namespace {

// ---- A turn's id lists: JSON text in the row, a list in the struct.

using IDList = std::vector<std::string>;

// FieldOps functions get the field as an untyped pointer. The cast is valid only when the column's
// member is an IDList, so TurnListOps must not be given to a member of another type.
const IDList& AsList(const void* field) { return *static_cast<const IDList*>(field); }

// Columns share this one static set. bind and to_value go through EncodeTurnIDList, while to_json
// writes the list as it stands in memory, so JSON made before a save can show an order and repeats
// that the row will not have.
const FieldOps* TurnListOps() {
  static const FieldOps ops{
      .kind = sqldb::ColumnKind::kText,
      .nullable = false,
      .bind = [](Stmt& st, int i,
                 const void* f) { st.Bind(i, Value(EncodeTurnIDList(AsList(f)))); },
      .read = [](const Stmt& st, int c, void* f) -> Status {
        ZX_ASSIGN_OR_RETURN(*static_cast<IDList*>(f), DecodeTurnIDList(st.Text(c)));
        return Ok();
      },
      .to_value = [](const void* f) { return Value(EncodeTurnIDList(AsList(f))); },
      .to_json =
          [](const void* f, json::value* out) {
            json::array& a = out->emplace_array();
            for (const std::string& id : AsList(f)) a.emplace_back(json::string(id));
          },
      .from_json = [](const json::value& in, void* f) -> Status {
        if (!in.is_array()) return Fail("expected a list of strings");
        // Filled apart from the field and moved in only at the end, so a bad item leaves the
        // field's old list in place.
        IDList list;
        for (const json::value& item : in.get_array()) {
          if (!item.is_string()) return Fail("expected a list of strings");
          list.emplace_back(item.get_string());
        }
        *static_cast<IDList*>(f) = std::move(list);
        return Ok();
      },
      .is_empty = [](const void* f) { return AsList(f).empty(); },
  };
  return &ops;
}

// ---- Text columns that take a fixed word when written empty.

std::string_view PermissionModeForWrite(std::string_view mode) {
  // Only strictly empty text is replaced. A mode of blanks is written as it stands, unlike a state
  // of blanks in TurnStateForWrite.
  return mode.empty() ? kPermissionModeCanvas : mode;
}
std::string_view TurnStateForWrite(std::string_view state) {
  // Trimming only decides the case; the state itself is written untrimmed. " open " therefore
  // keeps its blanks and does not equal the 'open' that the trigger SQL below compares with.
  return TrimSpace(state).empty() ? kTurnStateSettled : state;
}

// The replacement function is a template argument, so the lambdas can call it without capturing
// anything, and each function used here gets its own static set of ops.
template <std::string_view (*ForWrite)(std::string_view)>
const FieldOps* DefaultedTextOps() {
  static const FieldOps ops = [] {
    // Works on a copy of the plain string ops and replaces just the two that produce column
    // values. Reading and JSON stay as they are for a string: an empty field shows as empty in
    // JSON, and the struct still holds the empty text after a write has stored the default word.
    FieldOps o = *sqldb::FieldOpsFor<std::string>();
    o.bind = [](Stmt& st, int i, const void* f) {
      st.Bind(i, Value(ForWrite(*static_cast<const std::string*>(f))));
    };
    // Has to make the same choice as bind, or one field would have two different column values
    // depending on which of the two a caller uses.
    o.to_value = [](const void* f) { return Value(ForWrite(*static_cast<const std::string*>(f))); };
    return o;
  }();
  return &ops;
}

// ---- The row id of a tool call: bound as NULL while 0, so that SQLite
// assigns it (the column is the table's integer primary key).

const FieldOps* AssignedRowIDOps() {
  static const FieldOps ops = [] {
    FieldOps o = *sqldb::FieldOpsFor<int64_t>();
    o.bind = [](Stmt& st, int i, const void* f) {
      int64_t id = *static_cast<const int64_t*>(f);
      // Binding the number 0 would store a row whose id is 0, and the next new call would then
      // collide with it on the primary key. An id such as 7 is bound unchanged, which is what
      // addressing an existing row needs.
      if (id == 0) {
        st.BindNull(i);
      } else {
        st.BindInt64(i, id);
      }
    };
    o.to_value = [](const void* f) {
      int64_t id = *static_cast<const int64_t*>(f);
      // Mirrors bind: an id of 0 gives the empty Value and 7 gives 7. Neither function changes the
      // struct, so a new id has to be put into it by whoever does the insert.
      return id == 0 ? Value() : Value(id);
    };
    return o;
  }();
  return &ops;
}

// ---- The tasks of a tool call: a JSON list of {"ID","Run"} or NULL.

using TaskRuns = std::vector<MCPTaskRun>;

const TaskRuns& AsRuns(const void* field) { return *static_cast<const TaskRuns*>(field); }

// Keeps the runs in their order with repeats, unlike the turn id lists. value_from reaches the
// tag_invoke defined further down for each run.
json::array TaskRunsJson(const TaskRuns& runs) {
  json::array a;
  a.reserve(runs.size());
  for (const MCPTaskRun& r : runs) a.push_back(json::value_from(r));
  return a;
}

// The one reader of task runs for both the stored column and incoming JSON, so the two accept the
// same shapes. The result is all or nothing: on an error `out` keeps what it held before.
Status TaskRunsFromJson(const json::value& in, TaskRuns& out) {
  // A JSON null means no runs and clears the list, whereas DecodeTurnIDList treats null as
  // corrupt.
  if (in.is_null()) {
    out.clear();
    return Ok();
  }
  if (!in.is_array()) return Fail("expected a list of task runs");
  TaskRuns runs;
  for (const json::value& item : in.get_array()) {
    const json::object* o = item.if_object();
    if (!o) return Fail("expected a task run object");
    MCPTaskRun r;
    // A key that is absent or null leaves the member at MCPTaskRun's own default, so {"ID":"t1"}
    // sets the id alone. Keys are matched with their case: "id" is passed over like any unknown
    // key.
    if (const json::value* id = o->if_contains("ID"); id && !id->is_null()) {
      if (!id->is_string()) return Fail("task run ID: expected a string");
      r.id = std::string(id->get_string());
    }
    if (const json::value* run = o->if_contains("Run"); run && !run->is_null()) {
      // Boost.JSON holds 2 as an integer and 2.0 as a double, so 2.0 is refused although its value
      // is whole.
      if (!run->is_int64() && !run->is_uint64()) return Fail("task run Run: expected an integer");
      r.run = static_cast<int>(run->to_number<int64_t>());
    }
    runs.push_back(std::move(r));
  }
  // The only place that writes the parsed runs to `out`, reached after every item has passed its
  // checks.
  out = std::move(runs);
  return Ok();
}

// No runs is written as NULL, where TurnListOps writes empty text; that is why this column is
// nullable and that one is not. With runs, the text is a list such as [{"ID":"t1","Run":2}], and
// read hands the parsed list to TaskRunsFromJson.
const FieldOps* TaskRunsOps() {
  static const FieldOps ops{
      .kind = sqldb::ColumnKind::kText,
      .nullable = true,
      .bind =
          [](Stmt& st, int i, const void* f) {
            if (AsRuns(f).empty()) {
              st.BindNull(i);
            } else {
              st.Bind(i, Value(WriteJson(TaskRunsJson(AsRuns(f)))));
            }
          },
      .read = [](const Stmt& st, int c, void* f) -> Status {
        auto& runs = *static_cast<TaskRuns*>(f);
        std::string_view text = st.Text(c);
        // Blank text is not valid JSON, so it has to be taken as "no runs" before the parser sees
        // it.
        if (TrimSpace(text).empty()) {
          runs.clear();
          return Ok();
        }
        auto parsed = ParseJson(text);
        // Unlike the turn lists, the parser's error is kept, wrapped with the column's name.
        if (!parsed) return Fail(Error::Wrap("tasks", parsed.error()));
        return TaskRunsFromJson(*parsed, runs);
      },
      .to_value =
          [](const void* f) {
            return AsRuns(f).empty() ? Value() : Value(WriteJson(TaskRunsJson(AsRuns(f))));
          },
      .to_json = [](const void* f, json::value* out) { *out = TaskRunsJson(AsRuns(f)); },
      .from_json = [](const json::value& in, void* f) -> Status {
        return TaskRunsFromJson(in, *static_cast<TaskRuns*>(f));
      },
      .is_empty = [](const void* f) { return AsRuns(f).empty(); },
  };
  return &ops;
}

// Adds the one JSON key that has no column behind it: amount_cny does not appear in
// MCPCall::Table, which passes this function and ReadMCPCallExtras as the record's extra JSON
// steps. The cast holds only for an MCPCall.
void WriteMCPCallExtras(const void* rec, json::object& out) {
  const auto& call = *static_cast<const MCPCall*>(rec);
  // Tests whether an amount is present, not its value: an amount of 0 is written as 0, and no
  // amount leaves the key out.
  if (call.amount_cny) out["amountCny"] = *call.amount_cny;
}

// Tells three cases apart: a missing key leaves the amount as it was, null clears it, and a number
// replaces it. Anything else, a number inside a string such as "1.5" included, is an error and
// changes nothing.
Status ReadMCPCallExtras(const json::object& in, void* rec) {
  auto& call = *static_cast<MCPCall*>(rec);
  const json::value* amount = in.if_contains("amountCny");
  if (!amount) return Ok();
  if (amount->is_null()) {
    call.amount_cny.reset();
  } else if (amount->is_number()) {
    // is_number covers integers as well, so 3 arrives here and becomes 3.0.
    call.amount_cny = amount->to_number<double>();
  } else {
    return Fail("json: amountCny: expected a number");
  }
  return Ok();
}

}  // namespace

// value_from finds this function through the namespace of MCPTaskRun, so it must stay outside the
// unnamed namespaces around it. The two keys must match the ones TaskRunsFromJson looks up: with
// one renamed here alone, stored runs would read back with that member at its default and no
// error.
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const MCPTaskRun& run) {
  json::object& o = out.emplace_object();
  o["ID"] = run.id;
  o["Run"] = run.run;
}

// Columns marked kNoJson are stored but stay out of the record's JSON. SQLite adds a NOT NULL
// column to an existing table only when it has a default other than NULL, so a new required column
// here needs a Default, as undone has. A new column that AssistantTurnHead should carry must also
// be added to its Table() and to Row().
const TableDef& AssistantTurn::Table() {
  using R = AssistantTurn;
  // SQLite uses a partial index only for a query whose own WHERE clause implies the index's
  // condition, so changing a Where below can silently turn its queries into wider reads. A NULL
  // fails a test such as skill_pins_json <> '', which keeps rows without pins out of that index.
  static const TableDef t = Define<R>(
      std::string(TableName()),
      {
          Col<&R::continuation_invalidated>("continuation_invalidated", kNoJson)
              .NotNull()
              .Default("0"),
          Col<&R::has_op_records>("has_op_records", kNoJson).NotNull().Default("0"),
          Col<&R::generation_authorization_json>("generation_authorization_json", kNoJson),
          Col<&R::durable_native_sources>("durable_native_sources", kNoJson),
          Col<&R::durable_session_id>("durable_session_id", kNoJson),
          Col<&R::turn_id>("turn_id").PrimaryKey(),
          Col<&R::user_id>("user_id").NotNull(),
          Col<&R::zadavu_id>("zadavu_id").NotNull(),
          Col<&R::permission_mode>("permission_mode", DefaultedTextOps<&PermissionModeForWrite>()),
          Col<&R::zadavu_snapshots_json>("zadavu_snapshots_json", kNoJson),
          Col<&R::revision_before>("revision_before").NotNull().Default("0"),
          Col<&R::created_at>("created_at"),
          Col<&R::updated_at>("updated_at"),
          Col<&R::state>("state", DefaultedTextOps<&TurnStateForWrite>()).NotNull(),
          Col<&R::selected_node_ids>("selected_node_ids", kNoJson, TurnListOps()),
          Col<&R::referenced_asset_ids>("referenced_asset_ids", kNoJson, TurnListOps()),
          Col<&R::referenced_zadavu_ids>("referenced_zadavu_ids", kNoJson, TurnListOps()),
          Col<&R::associated_asset_ids>("associated_asset_ids", kNoJson, TurnListOps()),
          Col<&R::associated_task_ids>("associated_task_ids", kNoJson, TurnListOps()),
          Col<&R::skill_pins_json>("skill_pins_json", kNoJson),
          Col<&R::undone>("undone").NotNull().Default("0"),
          Col<&R::change_json>("change_json", kNoJson),
          Col<&R::document>("document", kNoJson),
      },
      {
          Index("idx_assistant_turns_user_zadavu", {"user_id", "zadavu_id"}),
          // A turn's operations gather the skills pinned earlier in its
          // session: without this they read every turn of the user.
          Index("idx_assistant_turns_user_session", {"user_id", "durable_session_id"}),
          // The turns of a session that pinned skills, with their pins: the
          // gathering reads this alone, never a turn's row, whose canvas
          // snapshots come before the pins and are walked to reach them.
          Index("idx_assistant_turns_session_pins",
                {"user_id", "durable_session_id", "turn_id", "skill_pins_json"})
              .Where("skill_pins_json <> '' AND skill_pins_json <> '[]'"),
          // The turns whose document is still kept and that no operation
          // record names, newest last, with the state the pruning asks for.
          // Turns with records keep their documents for good and are most
          // of a long history: the list at every turn's opening reads only
          // the few turns that may yet be pruned.
          Index("idx_assistant_turns_prunable_documents", {"created_at", "state", "turn_id"})
              .Where("document <> '' AND has_op_records = 0"),
          // The turns whose continuations are still valid: a message marks
          // its session's earlier turns, and the marking reads only the
          // ones not marked before instead of every turn of the session.
          Index("idx_assistant_turns_unmarked_continuations",
                {"user_id", "zadavu_id", "durable_session_id"})
              .Where("continuation_invalidated <> 1"),
      });
  return t;
}

namespace {

// Whether a record names the turn `turn_id` (an SQL expression); `except`,
// when given, is a condition over r that leaves one record out.
std::string NamedByRecord(std::string_view turn_id, std::string_view except = "") {
  // The result is an expression worth 1 or 0, so it can be both assigned to has_op_records and
  // compared with it. For "NEW.turn_id" it reads EXISTS (SELECT 1 FROM agent_op_records r WHERE
  // r.turn_id = NEW.turn_id). A NULL turn id equals nothing and gives 0. The index on turn_id in
  // AgentOpRecord::Table lets the lookup avoid reading the whole table.
  std::string sql =
      "EXISTS (SELECT 1 FROM agent_op_records r WHERE r.turn_id = " + std::string(turn_id);
  // The arguments are spliced in as SQL, so they must be expressions written in code, not values.
  // The condition may use the alias r for the record under test.
  if (!except.empty()) sql += " AND NOT (" + std::string(except) + ")";
  return sql + ")";
}

// Sets the mark of turn `turn_id` to what the records say.
std::string MarkFromRecords(std::string_view turn_id) {
  const std::string named = NamedByRecord(turn_id);
  // IS NOT, unlike <>, also holds between NULL and 0 or 1, so a NULL mark gets corrected. The
  // condition also leaves a row alone when its mark already agrees, which saves rewriting it.
  return "UPDATE assistant_turns SET has_op_records = " + named +
         " WHERE turn_id = " + std::string(turn_id) + " AND has_op_records IS NOT " + named + ";";
}

// Marks a settled turn that its first record names. Later records find
// the mark set; a turn still open is marked when it is saved at its end
// (SaveAssistantTurn), a write it makes anyway: the mark sits after the
// canvas in the row, so each write of it copies the canvas.
std::string MarkFirstRecord(std::string_view row) {
  // Returns only the middle of a trigger, from WHEN to the end of its one statement; the caller
  // adds the part before it and the closing END. `row` is the trigger's name for the new record,
  // here NEW.
  const std::string r(row);
  // In an AFTER INSERT trigger the new record is already in the table, so it is left out by its
  // key, user_id and op_id; otherwise the lookup would find the record itself and the condition
  // would fail for every insert. When op1 and then op2 name turn t, op1 finds no other record and
  // marks t, while op2 finds op1 and stops. COALESCE skips records that name no turn.
  return " WHEN COALESCE(" + r + ".turn_id, '') <> '' AND NOT " +
         NamedByRecord(r + ".turn_id",
                       "r.user_id = " + r + ".user_id AND r.op_id = " + r + ".op_id") +
         " BEGIN UPDATE assistant_turns SET has_op_records = 1 WHERE turn_id = " + r +
         ".turn_id AND state <> 'open';";
}

// Clears the mark of the turn a record left once no record names it.
std::string UnmarkLastRecord() {
  // Runs after the record has been deleted or pointed elsewhere, so the lookup sees only the
  // records that are left. With op1 and op2 on one turn, removing op1 changes nothing and removing
  // op2 then sets the mark to 0.
  return "UPDATE assistant_turns SET has_op_records = 0 WHERE turn_id = OLD.turn_id AND "
         "has_op_records = 1 AND NOT " +
         NamedByRecord("OLD.turn_id") + ";";
}

}  // namespace

// A name's place in the list matters: the statements below take them as n[0] to n[4], so a name
// moved or inserted here would end up on another trigger.
const std::vector<std::string_view>& AssistantTurnReceiptMarkTriggerNames() {
  static const std::vector<std::string_view> names = {
      "assistant_turns_marks_turn_insert",   "assistant_turns_marks_turn_update",
      "assistant_turns_marks_record_insert", "assistant_turns_marks_record_update",
      "assistant_turns_marks_record_delete",
  };
  return names;
}

// Two triggers on assistant_turns correct a mark that disagrees with the records, and three on
// agent_op_records move the mark as records come, change turn or go. Both tables must exist before
// these run. Because of IF NOT EXISTS, a changed body does not replace a trigger already in a
// database under the same name; that one has to be dropped first.
std::vector<std::string> AssistantTurnReceiptMarkTriggerStatements() {
  // The triggers agree with each other. When a record trigger sets a mark, the update trigger on
  // has_op_records checks it against the records, finds it right and does nothing. When a record
  // moves from turn t1 to t2, n[3] first marks t2, if that turn is not open, and then clears t1 if
  // no other record names it. IS NOT in its condition also catches a move from or to NULL.
  const auto& n = AssistantTurnReceiptMarkTriggerNames();
  // A turn written after its records (a legacy import) and a mark written
  // by hand are set from the records, so that a mark never stands without
  // a record: the pruning leaves a marked turn's document for good.
  return {
      "CREATE TRIGGER IF NOT EXISTS " + std::string(n[0]) +
          " AFTER INSERT ON assistant_turns WHEN NEW.has_op_records IS NOT " +
          NamedByRecord("NEW.turn_id") + " BEGIN " + MarkFromRecords("NEW.turn_id") + " END",
      "CREATE TRIGGER IF NOT EXISTS " + std::string(n[1]) +
          " AFTER UPDATE OF has_op_records ON assistant_turns WHEN NEW.has_op_records IS NOT " +
          NamedByRecord("NEW.turn_id") + " BEGIN " + MarkFromRecords("NEW.turn_id") + " END",
      "CREATE TRIGGER IF NOT EXISTS " + std::string(n[2]) + " AFTER INSERT ON agent_op_records" +
          MarkFirstRecord("NEW") + " END",
      "CREATE TRIGGER IF NOT EXISTS " + std::string(n[3]) +
          " AFTER UPDATE OF turn_id ON agent_op_records WHEN OLD.turn_id IS NOT NEW.turn_id "
          "BEGIN UPDATE assistant_turns SET has_op_records = 1 WHERE turn_id = NEW.turn_id AND "
          "state <> 'open' AND has_op_records = 0; " +
          UnmarkLastRecord() + " END",
      "CREATE TRIGGER IF NOT EXISTS " + std::string(n[4]) +
          " AFTER DELETE ON agent_op_records WHEN COALESCE(OLD.turn_id, '') <> '' BEGIN " +
          UnmarkLastRecord() + " END",
  };
}

// Recomputes the mark for every turn at once, open turns included, and writes only the rows where
// it is wrong, so a second run changes nothing. The value set is what the update trigger would
// compute, so the two do not work against each other.
std::string RefillAssistantTurnReceiptMarksStatement() {
  const std::string named = NamedByRecord("assistant_turns.turn_id");
  return "UPDATE assistant_turns SET has_op_records = " + named + " WHERE has_op_records IS NOT " +
         named;
}

// Reads a turn without four of AssistantTurn's columns: has_op_records, zadavu_snapshots_json,
// change_json and document. Each remaining column uses the same ops as in AssistantTurn::Table, so
// lists decode the same way in both. Constraints, defaults and indexes are declared only there, as
// this declaration is not among those AppendAssistantTables registers.
const TableDef& AssistantTurnHead::Table() {
  using R = AssistantTurnHead;
  static const TableDef t = Define<R>(
      std::string(TableName()),
      {
          Col<&R::continuation_invalidated>("continuation_invalidated", kNoJson),
          Col<&R::generation_authorization_json>("generation_authorization_json", kNoJson),
          Col<&R::durable_native_sources>("durable_native_sources", kNoJson),
          Col<&R::durable_session_id>("durable_session_id", kNoJson),
          Col<&R::turn_id>("turn_id").PrimaryKey(),
          Col<&R::user_id>("user_id"),
          Col<&R::zadavu_id>("zadavu_id"),
          Col<&R::permission_mode>("permission_mode", DefaultedTextOps<&PermissionModeForWrite>()),
          Col<&R::revision_before>("revision_before"),
          Col<&R::created_at>("created_at"),
          Col<&R::updated_at>("updated_at"),
          Col<&R::state>("state", DefaultedTextOps<&TurnStateForWrite>()),
          Col<&R::selected_node_ids>("selected_node_ids", kNoJson, TurnListOps()),
          Col<&R::referenced_asset_ids>("referenced_asset_ids", kNoJson, TurnListOps()),
          Col<&R::referenced_zadavu_ids>("referenced_zadavu_ids", kNoJson, TurnListOps()),
          Col<&R::associated_asset_ids>("associated_asset_ids", kNoJson, TurnListOps()),
          Col<&R::associated_task_ids>("associated_task_ids", kNoJson, TurnListOps()),
          Col<&R::skill_pins_json>("skill_pins_json", kNoJson),
          Col<&R::undone>("undone"),
      },
      {});
  return t;
}

// Turns a head into a full turn by moving its texts and lists out, which is why it can be called
// only on an rvalue; the head should not be read afterwards.
AssistantTurn AssistantTurnHead::Row() && {
  // The four columns a head lacks keep AssistantTurn's defaults, so the result does not show what
  // the row holds in them. Saving every column of it would write those defaults over the stored
  // snapshots, change and document.
  AssistantTurn row;
  row.continuation_invalidated = continuation_invalidated;
  row.generation_authorization_json = std::move(generation_authorization_json);
  row.durable_native_sources = std::move(durable_native_sources);
  row.durable_session_id = std::move(durable_session_id);
  row.turn_id = std::move(turn_id);
  row.user_id = std::move(user_id);
  row.zadavu_id = std::move(zadavu_id);
  row.permission_mode = std::move(permission_mode);
  row.revision_before = revision_before;
  row.created_at = created_at;
  row.updated_at = updated_at;
  row.state = std::move(state);
  row.selected_node_ids = std::move(selected_node_ids);
  row.referenced_asset_ids = std::move(referenced_asset_ids);
  row.referenced_zadavu_ids = std::move(referenced_zadavu_ids);
  row.associated_asset_ids = std::move(associated_asset_ids);
  row.associated_task_ids = std::move(associated_task_ids);
  row.skill_pins_json = std::move(skill_pins_json);
  row.undone = undone;
  return row;
}

// The unique index allows one continuation for each turn_id value. SQLite counts NULLs as
// different from each other but two empty texts as equal, so the way an unset turn_id is stored
// decides whether several such rows can exist. permission_mode uses the plain text ops here, so an
// empty mode is not replaced as it is on a turn.
const TableDef& AssistantContinuation::Table() {
  using R = AssistantContinuation;
  static const TableDef t = Define<R>(
      std::string(TableName()),
      {
          Col<&R::id>("id").PrimaryKey(),
          Col<&R::user_id>("user_id", kNoJson),
          Col<&R::zadavu_id>("zadavu_id"),
          Col<&R::session_id>("session_id"),
          Col<&R::scope_id>("scope_id", kNoJson),
          Col<&R::scope_revision>("scope_revision", kNoJson),
          Col<&R::source_turn_id>("source_turn_id"),
          Col<&R::proposal_id>("proposal_id"),
          Col<&R::kind>("kind", kNoJson),
          Col<&R::permission_mode>("permission_mode"),
          Col<&R::source_node_ids>("source_node_ids", kNoJson),
          Col<&R::manifest_json>("manifest_json", kNoJson),
          Col<&R::task_ids_json>("task_ids_json", kNoJson),
          Col<&R::request_id>("request_id"),
          Col<&R::turn_id>("turn_id"),
          Col<&R::state>("state"),
          Col<&R::revision>("revision"),
          Col<&R::revision_before>("revision_before", kNoJson),
          Col<&R::created_at>("created_at", kNoJson),
          Col<&R::updated_at>("updated_at", kNoJson),
      },
      {
          Index("idx_assistant_continuation_scope", {"user_id", "zadavu_id", "session_id"}),
          Index("idx_assistant_continuation_turn", {"turn_id"}).Unique(),
      });
  return t;
}

// The numbers given to PrimaryKey set each column's place in a combined key, which leaves one
// context row for each user, zadavu_id and durable session.
const TableDef& AssistantSkillContext::Table() {
  using R = AssistantSkillContext;
  static const TableDef t =
      Define<R>(std::string(TableName()),
                {
                    Col<&R::user_id>("user_id", kNoJson).PrimaryKey(1),
                    Col<&R::zadavu_id>("zadavu_id", kNoJson).PrimaryKey(2),
                    Col<&R::durable_session_id>("durable_session_id", kNoJson).PrimaryKey(3),
                    Col<&R::scope_id>("scope_id", kNoJson).NotNull(),
                    Col<&R::revision>("revision", kNoJson).NotNull(),
                    Col<&R::active_pins_json>("active_pins_json", kNoJson).NotNull(),
                    Col<&R::lifecycle>("lifecycle", kNoJson).NotNull(),
                    Col<&R::updated_at>("updated_at", kNoJson),
                });
  return t;
}

// Extends the key of AssistantSkillContext with request_id, so a session can have many rows but
// only one for each request: inserting the same request again fails on the key. The mutations of
// one session can be looked up by the key's first three columns.
const TableDef& AssistantSkillContextMutation::Table() {
  using R = AssistantSkillContextMutation;
  static const TableDef t =
      Define<R>(std::string(TableName()),
                {
                    Col<&R::user_id>("user_id", kNoJson).PrimaryKey(1),
                    Col<&R::zadavu_id>("zadavu_id", kNoJson).PrimaryKey(2),
                    Col<&R::durable_session_id>("durable_session_id", kNoJson).PrimaryKey(3),
                    Col<&R::request_id>("request_id", kNoJson).PrimaryKey(4),
                    Col<&R::digest>("digest", kNoJson).NotNull(),
                    Col<&R::result_json>("result_json", kNoJson).NotNull(),
                    Col<&R::created_at>("created_at", kNoJson),
                });
  return t;
}

// An op_id is unique within its user only; two users may hold the same one. The trigger SQL above
// spells out this table's name and its user_id, op_id and turn_id columns, so a rename here must
// be made there too.
const TableDef& AgentOpRecord::Table() {
  using R = AgentOpRecord;
  static const TableDef t =
      Define<R>("agent_op_records", {
                                        Col<&R::user_id>("user_id").PrimaryKey(1),
                                        Col<&R::op_id>("op_id").PrimaryKey(2),
                                        Col<&R::op>("op"),
                                        Col<&R::payload_hash>("payload_hash"),
                                        Col<&R::status>("status"),
                                        Col<&R::result_json>("result_json"),
                                        Col<&R::turn_id>("turn_id").Index().OmitEmpty(),
                                        Col<&R::caller_kind>("caller_kind").OmitEmpty(),
                                        Col<&R::client_id>("client_id").OmitEmpty(),
                                        Col<&R::client_label>("client_label").OmitEmpty(),
                                        Col<&R::created_at>("created_at"),
                                        Col<&R::updated_at>("updated_at"),
                                    });
  return t;
}

// The unique index admits a client_key once for each user: u1 and u2 can both have a run under k1,
// but a second k1 run of u1 is refused. The key and create_hash stay out of the record's JSON.
const TableDef& CreationRun::Table() {
  using R = CreationRun;
  static const TableDef t =
      Define<R>("creation_runs",
                {
                    Col<&R::id>("id").PrimaryKey(),
                    Col<&R::user_id>("user_id").Index(),
                    Col<&R::client_key>("client_key", kNoJson),
                    Col<&R::create_hash>("create_hash", kNoJson),
                    Col<&R::zadavu_id>("zadavu_id").OmitEmpty(),
                    Col<&R::revision>("revision"),
                    Col<&R::execution_epoch>("execution_epoch"),
                    Col<&R::execution_owner>("execution_owner"),
                    Col<&R::lease_expires_at>("lease_expires_at").OmitEmpty(),
                    Col<&R::status>("status"),
                    Col<&R::state_json>("state_json", kNoJson),
                    Col<&R::approved_proposal_version>("approved_proposal_version").OmitEmpty(),
                    Col<&R::approved_proposal_hash>("approved_proposal_hash").OmitEmpty(),
                    Col<&R::approved_operations_json>("approved_operations_json", kNoJson),
                    Col<&R::approved_zadavu_json>("approved_zadavu_json", kNoJson),
                    Col<&R::approved_at>("approved_at", kNoJson),
                    Col<&R::created_at>("created_at"),
                    Col<&R::updated_at>("updated_at"),
                },
                {
                    Index("idx_creation_client", {"user_id", "client_key"}).Unique(),
                });
  return t;
}

// Two rules are left to the database: one submission for each item_key within a run, and one for
// each task_id across all runs. The second allows many rows with a NULL task_id but just one for a
// given text, an empty text included.
const TableDef& CreationSubmission::Table() {
  using R = CreationSubmission;
  static const TableDef t =
      Define<R>("creation_submissions",
                {
                    Col<&R::id>("id").PrimaryKey(),
                    Col<&R::user_id>("user_id", kNoJson).Index(),
                    Col<&R::run_id>("run_id"),
                    Col<&R::item_key>("item_key"),
                    Col<&R::proposal_version>("proposal_version", kNoJson),
                    Col<&R::proposal_hash>("proposal_hash", kNoJson),
                    Col<&R::request_json>("request_json", kNoJson),
                    Col<&R::request_hash>("request_hash"),
                    Col<&R::execution_json>("execution_json", kNoJson),
                    Col<&R::config_signature>("config_signature", kNoJson),
                    Col<&R::approved_at>("approved_at").OmitEmpty(),
                    Col<&R::revoked_at>("revoked_at").OmitEmpty(),
                    Col<&R::task_id>("task_id").UniqueIndex().OmitEmpty(),
                    Col<&R::created_at>("created_at", kNoJson),
                    Col<&R::updated_at>("updated_at", kNoJson),
                },
                {
                    Index("idx_creation_item", {"run_id", "item_key"}).Unique(),
                });
  return t;
}

// The import index is unique only over rows that carry an import id, so a user may have many
// conversations without one but cannot store the same import twice. The key columns say NotNull
// themselves because SQLite otherwise accepts NULL in a primary key that is not a single INTEGER
// column.
const TableDef& CreationConversation::Table() {
  using R = CreationConversation;
  static const TableDef t = Define<R>(
      std::string(TableName()),
      {
          Col<&R::user_id>("user_id").PrimaryKey(1).NotNull(),
          Col<&R::conversation_id>("conversation_id").PrimaryKey(2).NotNull(),
          Col<&R::revision>("revision").NotNull().Default("0"),
          Col<&R::document>("document", kNoJson).NotNull(),
          Col<&R::deleted>("deleted").NotNull().Default("0"),
          Col<&R::import_operation_id>("import_operation_id", kNoJson),
          Col<&R::import_hash>("import_hash", kNoJson),
          Col<&R::created_at>("created_at"),
          Col<&R::updated_at>("updated_at"),
      },
      {
          Index("idx_creation_conversations_user_updated", {"user_id", "updated_at"}),
          Index("idx_creation_conversations_user_import", {"user_id", "import_operation_id"})
              .Unique()
              .Where("import_operation_id IS NOT NULL AND import_operation_id <> ''"),
      });
  return t;
}

// Two JSON keys differ from their columns: created_at appears as "at" and model_name as "model".
// quota_per_yuan and tasks are stored without a JSON key, while amountCny is the reverse, present
// in JSON and handled by the two functions passed last.
const TableDef& MCPCall::Table() {
  using R = MCPCall;
  static const TableDef t = Define<R>("mcp_calls",
                                      {
                                          Col<&R::quota_per_yuan>("quota_per_yuan", kNoJson),
                                          Col<&R::id>("id", AssignedRowIDOps()).PrimaryKey(),
                                          Col<&R::user_id>("user_id", kNoJson),
                                          Col<&R::created_at>("created_at", "at"),
                                          Col<&R::client>("client"),
                                          Col<&R::tool>("tool"),
                                          Col<&R::failed>("failed").OmitEmpty(),
                                          Col<&R::billing>("billing"),
                                          Col<&R::model_name>("model_name", "model").OmitEmpty(),
                                          Col<&R::tasks>("tasks", kNoJson, TaskRunsOps()),
                                      },
                                      {
                                          Index("idx_mcp_recent", {"user_id", "created_at"}),
                                      },
                                      {&WriteMCPCallExtras, &ReadMCPCallExtras});
  return t;
}

// Each column is marked kNoJson, so the record has no JSON keys of its own and any answer built
// from it has to pick its fields by hand. cleanup_pending is NOT NULL with a default of 0, so a
// test for 0 or 1 covers every row.
const TableDef& CloudAgentExecution::Table() {
  using R = CloudAgentExecution;
  static const TableDef t = Define<R>(
      "cloud_agent_executions",
      {
          Col<&R::id>("id", kNoJson).PrimaryKey(),
          Col<&R::user_id>("user_id", kNoJson).Index(),
          Col<&R::status>("status", kNoJson).Index(),
          Col<&R::revision>("revision", kNoJson),
          Col<&R::zadavu_id>("zadavu_id", kNoJson),
          Col<&R::active_task_id>("active_task_id", kNoJson),
          Col<&R::media_task_id>("media_task_id", kNoJson),
          Col<&R::cleanup_pending>("cleanup_pending", kNoJson).NotNull().Default("0").Index(),
          Col<&R::failure_message>("failure_message", kNoJson),
          Col<&R::state_json>("state_json", kNoJson),
          Col<&R::created_at>("created_at", kNoJson),
          Col<&R::updated_at>("updated_at", kNoJson),
      });
  return t;
}

// before_json is the one column kept out of the JSON; the hashes of the snapshots before and after
// are in it. Six columns carry an index of their own, each of which an insert has to update as
// well.
const TableDef& CloudAgentZadavuMutation::Table() {
  using R = CloudAgentZadavuMutation;
  static const TableDef t = Define<R>("cloud_agent_zadavu_mutations",
                                      {
                                          Col<&R::id>("id").PrimaryKey(),
                                          Col<&R::run_id>("run_id").Index(),
                                          Col<&R::user_id>("user_id").Index(),
                                          Col<&R::zadavu_id>("zadavu_id").Index(),
                                          Col<&R::step_id>("step_id").Index(),
                                          Col<&R::operation>("operation"),
                                          Col<&R::before_snapshot_hash>("before_snapshot_hash"),
                                          Col<&R::after_snapshot_hash>("after_snapshot_hash"),
                                          Col<&R::before_json>("before_json", kNoJson),
                                          Col<&R::has_submitted_task>("has_submitted_task"),
                                          Col<&R::status>("status").Index(),
                                          Col<&R::created_at>("created_at").Index(),
                                          Col<&R::undone_at>("undone_at").OmitEmpty(),
                                      });
  return t;
}

// Adds to the end of `out` and leaves what other groups put there. The pointers stay valid for the
// rest of the program because each Table() returns a function-local static. A record missing from
// this list does not reach AllTables(), so the steps that walk the registry would not create its
// table.
void AppendAssistantTables(std::vector<const TableDef*>& out) {
  out.insert(out.end(), {
                            &AssistantTurn::Table(),
                            &AssistantContinuation::Table(),
                            &AssistantSkillContext::Table(),
                            &AssistantSkillContextMutation::Table(),
                            &AgentOpRecord::Table(),
                            &CreationRun::Table(),
                            &CreationSubmission::Table(),
                            &CreationConversation::Table(),
                            &MCPCall::Table(),
                            &CloudAgentExecution::Table(),
                            &CloudAgentZadavuMutation::Table(),
                        });
}

}  // namespace zolvex::model
