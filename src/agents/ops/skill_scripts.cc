/*
 * Keeps script proposals and per-session permissions as rows of agent_op_records, told apart by
 * the op column, and runs the scripts the proposals describe. A new request is validated, then
 * stored as pending for the user to confirm or, when the auto-run setting or a session permission
 * covers it, stored as running and executed at once. A confirmation reads the row back, checks its
 * turn and zadavu id, and moves it to running with a guarded update before the run. Both paths end
 * in RunStoredProposal, which writes the outcome to the same row. Storing the running state before
 * the script starts is what lets a second confirmation be refused meanwhile.
 */
#include "agents/ops/skill_scripts.h"

#include <algorithm>
#include <boost/json.hpp>

#include "agents/ops/error.h"
#include "agents/skills/service.h"
#include "base/kernel/json.h"
#include "base/kernel/random.h"
#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "base/kernel/utf8.h"
#include "store/model/assistant_records.h"
#include "store/model/workspace_records.h"
#include "store/repository/catalogue/settings_store.h"
#include "tasks/task/output_identity.h"

namespace zolvex::ops {

namespace {

namespace bj = boost::json;

// How long past its own time limit a "running" proposal is believed.
constexpr auto kRunningGrace = std::chrono::minutes(5);
// Counted in bytes and applied to stdout and stderr separately, so a continuation message can hold
// up to 24576 bytes of script output plus the notes.
constexpr size_t kContinuationStreamCap = 12288;
constexpr std::string_view kContinuationCutNote = "\n...[事件摘要截断]";

// Answered both when there is no skills service and when the database is not valid, since a
// proposal needs the two together.
zolvex::Error ScriptSkillUnavailable() {
  return Unsupported("skill_unavailable", "当前工作区无法运行技能脚本");
}

// Answered when the call carries no turn id: a proposal without one could not pass the turn check
// in ConfirmSkillScriptProposal.
zolvex::Error ScriptScopeDenied() {
  return MakeError(kPermissionDenied, "scope_denied", "技能脚本只能在内置助手对话轮次中发起运行");
}

// Covers two cases of a confirmation: the row already reads as running, or another writer changed
// it between the read and the guarded update.
zolvex::Error AlreadyRunning() {
  return MakeError(kConflict, "script_already_running", "该脚本正在运行中");
}

// The status column holds a prefixed form, while the JSON holds the bare status. Writers of
// proposal rows build the column value here so that both stay in step.
std::string ScriptStatusColumn(std::string_view status) {
  return std::string(model::kScriptProposalStatusPrefix) + Trim(status);
}

// A missing or null member reads as empty text, because the writers leave out several empty
// fields. A member of another type is an error, so a damaged record is not taken for an empty one.
Result<std::string> ScriptTextMember(const bj::object& o, std::string_view key) {
  const bj::value* v = JsonFind(o, key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) {
    return zolvex::Fail(zolvex::Error::New("script proposal " + std::string(key) + " is not text"));
  }
  return std::string(v->get_string());
}

// Absence means false, which matches the writers that store some flags just when they are true.
Result<bool> ScriptBoolMember(const bj::object& o, std::string_view key) {
  const bj::value* v = JsonFind(o, key);
  if (v == nullptr || v->is_null()) return false;
  if (!v->is_bool()) {
    return zolvex::Fail(
        zolvex::Error::New("script proposal " + std::string(key) + " is not a flag"));
  }
  return v->get_bool();
}

Result<int64_t> ScriptIntMember(const bj::object& o, std::string_view key) {
  const bj::value* v = JsonFind(o, key);
  // Absence is settled before JsonInt is asked, so a failure below means that the member is there
  // but does not hold a usable integer.
  if (v == nullptr || v->is_null()) return int64_t{0};
  auto n = JsonInt(o, key);
  if (!n) {
    return zolvex::Fail(
        zolvex::Error::New("script proposal " + std::string(key) + " is not an integer"));
  }
  return *n;
}

// A proposal row as stored: the record, the status column and the JSON
// exactly as read (the guard of a later update), and its last write.
struct StoredProposal {
  // The status in here may differ from the stored one once ApplyStaleRunning has changed it. The
  // two raw texts below stay as read, which is why the guarded update compares those and not this
  // record.
  SkillScriptProposal proposal;
  std::string status_column;
  std::string json;
  // Empty when the column text does not parse as a time; the staleness rule then leaves the
  // proposal as it is.
  std::optional<TimePoint> updated;
};

// A run whose last write was lost must not block its proposal for good.
void ApplyStaleRunning(StoredProposal& stored, TimePoint now) {
  // Changes the copy in memory, not the row. A stale proposal reads as failed without a result, so
  // a confirmation can start it again, and the guard still matches the running row in the
  // database.
  SkillScriptProposal& p = stored.proposal;
  if (p.status != kScriptRunning || !stored.updated) return;
  // A limit of 0 stands for the default. With timeout_sec 60 the row is believed for 60 + 300 =
  // 360 seconds after its last write; at exactly 360 it still counts as running, and past that it
  // reads as failed.
  const int limit = p.timeout_sec > 0 ? p.timeout_sec : skills::kDefaultScriptTimeoutSec;
  if (now - *stored.updated > std::chrono::seconds(limit) + kRunningGrace) {
    p.status = std::string(kScriptFailed);
  }
}

Result<std::optional<StoredProposal>> ReadStoredProposal(const repository::Repository& db,
                                                         std::string_view user_id,
                                                         std::string_view proposal_id) {
  // An empty optional means no valid database, a blank id or no such row. A failed query or an
  // unreadable record is an error instead, so callers can tell "not found" from "could not read".
  std::optional<StoredProposal> out;
  const std::string id = Trim(proposal_id);
  if (!db.valid() || id.empty()) return out;
  std::string status, json, updated;
  bool found = false;
  ZX_RETURN_IF_ERROR(db.conn().Query(
      "SELECT COALESCE(status, ''), COALESCE(result_json, ''), "
      "COALESCE(CAST(updated_at AS TEXT), '') FROM agent_op_records "
      "WHERE user_id = ? AND op_id = ? AND op = ?",
      {std::string(user_id), SkillScriptProposalOpID(id), std::string(model::kScriptProposalOp)},
      [&](const sqldb::Stmt& s) -> Status {
        // The flag is needed because COALESCE turns NULL columns into empty text: the strings
        // alone could not tell a missing row from an empty one.
        found = true;
        status = std::string(s.Text(0));
        json = std::string(s.Text(1));
        updated = std::string(s.Text(2));
        return Ok();
      }));
  if (!found) return out;
  ZX_ASSIGN_OR_RETURN(bj::value v, ParseJson(json));
  ZX_ASSIGN_OR_RETURN(SkillScriptProposal proposal, SkillScriptProposalFromJson(v));
  // The raw JSON is moved in after it has been parsed, and kept byte for byte: a fresh rendering
  // of the proposal might differ from the stored text and make the guard miss.
  StoredProposal stored{std::move(proposal), std::move(status), std::move(json), std::nullopt};
  if (auto t = ParseTime(updated)) stored.updated = *t;
  ApplyStaleRunning(stored, db.Now());
  out = std::move(stored);
  return out;
}

// Moves the stored proposal to `next` only while its row is still the one
// read: of two confirmations that read the same state, one wins.
Result<bool> UpdateProposalFrom(const repository::Repository& db, std::string_view user_id,
                                const StoredProposal& read, const SkillScriptProposal& next) {
  // Status and JSON as read are part of the WHERE clause. If two confirmations both read a pending
  // row, the first update rewrites those columns, so the second matches no row and changes
  // nothing.
  auto done = db.conn().Exec(
      "UPDATE agent_op_records SET status = ?, result_json = ?, client_id = ?, updated_at = ? "
      "WHERE user_id = ? AND op_id = ? AND op = ? AND status = ? AND result_json = ?",
      {ScriptStatusColumn(next.status), WriteJson(SkillScriptProposalToJson(next)),
       Trim(next.session_id), FormatDbTime(db.Now()), std::string(user_id),
       SkillScriptProposalOpID(next.proposal_id), std::string(model::kScriptProposalOp),
       read.status_column, read.json});
  if (!done) return zolvex::Fail(done.error());
  // False is not a failure of the database: it says that the row has changed or gone since it was
  // read.
  return done->changes == 1;
}

bj::array ScriptTextArray(const std::vector<std::string>& list) {
  return bj::array(list.begin(), list.end());
}

std::string ScriptNowText(const repository::Repository& db) {
  return FormatRfc3339Seconds(db.Now());
}

// The request a run is made of, from the stored proposal alone.
skills::ScriptRunRequest ScriptRequestOf(const SkillScriptProposal& p) {
  skills::ScriptRunRequest r;
  r.zadavu_id = p.zadavu_id;
  r.session_id = p.session_id;
  r.turn_id = p.turn_id;
  r.proposal_id = p.proposal_id;
  // The pin comes from the stored proposal, so the run asks for the version and content hash that
  // were put before the user.
  r.pin = skills::Pin{p.skill_id, p.version_id, p.content_hash};
  r.script_path = p.script_path;
  r.args = p.args;
  r.stdin_text = p.stdin_text;
  r.timeout_sec = p.timeout_sec;
  r.use_workspace_output_dir = p.use_workspace_output_dir;
  r.note = p.note;
  return r;
}

// Runs the script of a proposal already stored as running and stores its
// outcome. A runner error marks the proposal failed (a failure to store
// that is ignored) and is answered mapped.
Result<skills::ScriptRunResult> RunStoredProposal(const Context& ctx,
                                                  const repository::Repository& db,
                                                  const skills::Service& skills,
                                                  std::string_view user_id,
                                                  SkillScriptProposal& proposal) {
  // The proposal is updated in place. Callers read its status and result afterwards to build their
  // answers, so it must already be stored as running when it comes in.
  auto ran = skills.ExecuteSkillScript(ctx, user_id, "", ScriptRequestOf(proposal));
  // Taken after the script has ended, so the stored time marks the end of the run and not its
  // start.
  proposal.updated_at = ScriptNowText(db);
  if (!ran) {
    proposal.status = std::string(kScriptFailed);
    (void)UpsertSkillScriptProposal(db, user_id, proposal);
    return zolvex::Fail(MapDomainError(ran.error()));
  }
  // Copied and not moved, because the same result is also returned at the end.
  proposal.result = *ran;
  proposal.status = ScriptStatusFromResult(proposal.result);
  // The script has run by now, but an outcome that could not be stored is still answered as an
  // error. The row may then go on saying running until ApplyStaleRunning reads it as failed.
  if (Status stored = UpsertSkillScriptProposal(db, user_id, proposal); !stored) {
    return zolvex::Fail(AsError(stored.error()));
  }
  return std::move(*ran);
}

std::string CutScriptStream(std::string_view text) {
  // A text of exactly 12288 bytes is returned whole and without a note. The note is added after
  // the cut, so a shortened text may end up slightly longer than the cap.
  if (text.size() <= kContinuationStreamCap) return std::string(text);
  std::string out(CutUtf8(text, kContinuationStreamCap));
  out += kContinuationCutNote;
  return out;
}

}  // namespace

// Drops the full stdin text but keeps its preview and the has_stdin flag, so a reader can still
// see that the script gets input.
SkillScriptProposal SkillScriptProposal::PublicView() const {
  SkillScriptProposal copy = *this;
  copy.stdin_text.clear();
  return copy;
}

// Truncation flags and the file list are written just when there is something to say.
// ScriptRunResultFromJson reads their absence as false and as an empty list, so a result survives
// the round trip.
bj::object ScriptRunResultToJson(const skills::ScriptRunResult& r) {
  bj::object o;
  o["exitCode"] = r.exit_code;
  o["timedOut"] = r.timed_out;
  o["cancelled"] = r.cancelled;
  o["durationMs"] = r.duration_ms;
  o["stdout"] = r.stdout_text;
  o["stderr"] = r.stderr_text;
  if (r.stdout_truncated) o["stdoutTruncated"] = true;
  if (r.stderr_truncated) o["stderrTruncated"] = true;
  if (!r.output_files.empty()) {
    bj::array files;
    for (const skills::ScriptOutputFile& f : r.output_files) {
      files.push_back(bj::object{{"path", f.path}, {"size", f.size}});
    }
    o["outputFiles"] = std::move(files);
  }
  return o;
}

// Members may be missing: an empty object reads as exit code 0 with empty streams and no flags
// set. A member of the wrong type fails the whole result.
Result<skills::ScriptRunResult> ScriptRunResultFromJson(const bj::value& v) {
  if (!v.is_object()) return zolvex::Fail(zolvex::Error::New("script result is not an object"));
  const bj::object& o = v.get_object();
  skills::ScriptRunResult r;
  ZX_ASSIGN_OR_RETURN(int64_t exit_code, ScriptIntMember(o, "exitCode"));
  r.exit_code = static_cast<int>(exit_code);
  ZX_ASSIGN_OR_RETURN(r.timed_out, ScriptBoolMember(o, "timedOut"));
  ZX_ASSIGN_OR_RETURN(r.cancelled, ScriptBoolMember(o, "cancelled"));
  ZX_ASSIGN_OR_RETURN(r.duration_ms, ScriptIntMember(o, "durationMs"));
  ZX_ASSIGN_OR_RETURN(r.stdout_text, ScriptTextMember(o, "stdout"));
  ZX_ASSIGN_OR_RETURN(r.stderr_text, ScriptTextMember(o, "stderr"));
  ZX_ASSIGN_OR_RETURN(r.stdout_truncated, ScriptBoolMember(o, "stdoutTruncated"));
  ZX_ASSIGN_OR_RETURN(r.stderr_truncated, ScriptBoolMember(o, "stderrTruncated"));
  // The file list may be absent or null, but one malformed entry rejects the result instead of
  // being skipped.
  if (const bj::value* files = JsonFind(o, "outputFiles"); files != nullptr && !files->is_null()) {
    if (!files->is_array()) {
      return zolvex::Fail(zolvex::Error::New("script result outputFiles is not a list"));
    }
    for (const bj::value& f : files->get_array()) {
      if (!f.is_object()) {
        return zolvex::Fail(zolvex::Error::New("script result output file is not an object"));
      }
      skills::ScriptOutputFile file;
      ZX_ASSIGN_OR_RETURN(file.path, ScriptTextMember(f.get_object(), "path"));
      ZX_ASSIGN_OR_RETURN(file.size, ScriptIntMember(f.get_object(), "size"));
      r.output_files.push_back(std::move(file));
    }
  }
  return r;
}

// Serves both as the stored form and as the answer form. The stored form carries the stdin text
// that a later run needs; answers pass through PublicView first, which empties that field and so
// removes its key here.
bj::object SkillScriptProposalToJson(const SkillScriptProposal& p) {
  bj::object o;
  o["proposalId"] = p.proposal_id;
  o["turnId"] = p.turn_id;
  o["zadavuId"] = p.zadavu_id;
  if (!p.session_id.empty()) o["sessionId"] = p.session_id;
  o["skillId"] = p.skill_id;
  o["skillName"] = p.skill_name;
  o["versionId"] = p.version_id;
  o["version"] = p.version;
  o["contentHash"] = p.content_hash;
  o["scriptPath"] = p.script_path;
  o["interpreter"] = p.interpreter;
  o["args"] = ScriptTextArray(p.args);
  if (!p.stdin_text.empty()) o["stdin"] = p.stdin_text;
  if (!p.stdin_preview.empty()) o["stdinPreview"] = p.stdin_preview;
  if (p.has_stdin) o["hasStdin"] = true;
  o["timeoutSec"] = p.timeout_sec;
  if (p.use_workspace_output_dir) o["useWorkspaceOutputDir"] = true;
  if (!p.note.empty()) o["note"] = p.note;
  o["status"] = p.status;
  if (p.result) o["result"] = ScriptRunResultToJson(*p.result);
  if (!p.created_at.empty()) o["createdAt"] = p.created_at;
  if (!p.updated_at.empty()) o["updatedAt"] = p.updated_at;
  return o;
}

// Reads back what SkillScriptProposalToJson wrote. Unknown keys are ignored and missing ones take
// empty values, but the first member of a wrong type ends the read with an error.
Result<SkillScriptProposal> SkillScriptProposalFromJson(const bj::value& v) {
  if (!v.is_object()) return zolvex::Fail(zolvex::Error::New("script proposal is not an object"));
  const bj::object& o = v.get_object();
  SkillScriptProposal p;
  struct TextField {
    std::string_view key;
    std::string* out;
  };
  // Pairs each text key with its target field. A new text field needs an entry here as well as a
  // line in SkillScriptProposalToJson; otherwise it is lost when a confirmation reads the row and
  // writes it back.
  for (const TextField& f : {
           TextField{"proposalId", &p.proposal_id},
           TextField{"turnId", &p.turn_id},
           TextField{"zadavuId", &p.zadavu_id},
           TextField{"sessionId", &p.session_id},
           TextField{"skillId", &p.skill_id},
           TextField{"skillName", &p.skill_name},
           TextField{"versionId", &p.version_id},
           TextField{"version", &p.version},
           TextField{"contentHash", &p.content_hash},
           TextField{"scriptPath", &p.script_path},
           TextField{"interpreter", &p.interpreter},
           TextField{"stdin", &p.stdin_text},
           TextField{"stdinPreview", &p.stdin_preview},
           TextField{"note", &p.note},
           TextField{"status", &p.status},
           TextField{"createdAt", &p.created_at},
           TextField{"updatedAt", &p.updated_at},
       }) {
    ZX_ASSIGN_OR_RETURN(*f.out, ScriptTextMember(o, f.key));
  }
  if (const bj::value* args = JsonFind(o, "args"); args != nullptr && !args->is_null()) {
    if (!args->is_array()) {
      return zolvex::Fail(zolvex::Error::New("script proposal args is not a list"));
    }
    for (const bj::value& a : args->get_array()) {
      // A bad entry fails the read instead of being dropped, because dropping it would shift the
      // position of the arguments that follow.
      if (!a.is_string()) {
        return zolvex::Fail(zolvex::Error::New("script proposal args holds a non-text entry"));
      }
      p.args.emplace_back(a.get_string());
    }
  }
  ZX_ASSIGN_OR_RETURN(p.has_stdin, ScriptBoolMember(o, "hasStdin"));
  ZX_ASSIGN_OR_RETURN(p.use_workspace_output_dir, ScriptBoolMember(o, "useWorkspaceOutputDir"));
  ZX_ASSIGN_OR_RETURN(int64_t timeout, ScriptIntMember(o, "timeoutSec"));
  // Clamped while still 64 bits wide, so a huge number cannot wrap in the cast. A value of -5
  // becomes 0, and anything above the maximum becomes the maximum.
  p.timeout_sec = static_cast<int>(std::clamp<int64_t>(timeout, 0, skills::kMaxScriptTimeoutSec));
  // Without a result the optional stays empty; ConfirmSkillScriptProposal relies on that to tell a
  // recorded outcome from a failure that left none.
  if (const bj::value* r = JsonFind(o, "result"); r != nullptr && !r->is_null()) {
    ZX_ASSIGN_OR_RETURN(skills::ScriptRunResult result, ScriptRunResultFromJson(*r));
    p.result = std::move(result);
  }
  return p;
}

// The time is used when no random text could be had, so creating an id does not fail. The fallback
// gives "sp-" followed by the nanosecond count.
std::string NewSkillScriptProposalID(TimePoint now) {
  if (auto hex = RandomHex(8)) return "sp-" + *hex;
  return "sp-" + std::to_string(UnixNanos(now));
}

// Trims the id, so " sp-1 " and "sp-1" lead to the same row. Every read and write of a single
// proposal row has to build its key here.
std::string SkillScriptProposalOpID(std::string_view proposal_id) {
  return std::string(model::kScriptProposalOpIDPrefix) + Trim(proposal_id);
}

// The key is a hash over all six parts, so a permission covers one script of one skill version
// with one content hash in one session. Changed content gives another key and needs a new
// permission. The order of the parts belongs to the key: reordering them would leave stored
// permissions unmatched.
std::string SkillScriptAllowOpID(std::string_view zadavu_id, std::string_view session_id,
                                 std::string_view skill_id, std::string_view version_id,
                                 std::string_view content_hash, std::string_view script_path) {
  std::string joined;
  bool first = true;
  for (std::string_view part :
       {zadavu_id, session_id, skill_id, version_id, content_hash, script_path}) {
    // The zero byte keeps the borders between parts: without it "ab" followed by "c" would hash
    // the same as "a" followed by "bc".
    if (!first) joined.push_back('\0');
    first = false;
    joined += Trim(part);
  }
  return "script-allow:" + task::Sha256Hex(joined);
}

// The order of the checks matters: a cancelled run with exit code 1 is cancelled, not failed. A
// run that timed out is failed even with exit code 0, and so is one without a result.
std::string ScriptStatusFromResult(const std::optional<skills::ScriptRunResult>& result) {
  if (!result) return std::string(kScriptFailed);
  if (result->cancelled) return std::string(kScriptCancelled);
  if (result->timed_out || result->exit_code != 0) return std::string(kScriptFailed);
  return std::string(kScriptCompleted);
}

Status UpsertSkillScriptProposal(const repository::Repository& db, std::string_view user_id,
                                 const SkillScriptProposal& proposal) {
  const std::string id = Trim(proposal.proposal_id);
  // Returns success although nothing is stored. Callers that depend on the row must check the
  // database first, as both the propose and the confirm path do.
  if (!db.valid() || id.empty()) return Ok();
  const std::string op_id = SkillScriptProposalOpID(id);
  const std::string json = WriteJson(SkillScriptProposalToJson(proposal));
  const std::string canvas = Trim(proposal.zadavu_id);
  const std::string status = ScriptStatusColumn(proposal.status);
  const std::string turn = Trim(proposal.turn_id);
  const std::string session = Trim(proposal.session_id);
  const std::string now = FormatDbTime(db.Now());
  // The update is tried first and leaves created_at alone, so a proposal keeps its place in the
  // turn listing. The zadavu id goes into payload_hash and the session id into client_id; the
  // listing filters on the former.
  auto updated = db.conn().Exec(
      "UPDATE agent_op_records SET payload_hash = ?, status = ?, result_json = ?, turn_id = ?, "
      "client_id = ?, updated_at = ? WHERE user_id = ? AND op_id = ? AND op = ?",
      {canvas, status, json, turn, session, now, std::string(user_id), op_id,
       std::string(model::kScriptProposalOp)});
  if (!updated) return zolvex::Fail(updated.error());
  if (updated->changes > 0) return Ok();
  auto inserted = db.conn().Exec(
      "INSERT INTO agent_op_records (user_id, op_id, op, payload_hash, status, result_json, "
      "turn_id, caller_kind, client_id, client_label, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, '', ?, '', ?, ?) ON CONFLICT DO NOTHING",
      {std::string(user_id), op_id, std::string(model::kScriptProposalOp), canvas, status, json,
       turn, session, now, now});
  if (!inserted) return zolvex::Fail(inserted.error());
  // The key exists although the update did not match it, as when a record of another op holds it.
  // That row is left untouched and the clash is reported.
  if (inserted->changes == 0) {
    return zolvex::Fail(MakeError(kInternal, "script_proposal_key_taken",
                                  "脚本运行提议编号已被其他操作记录占用: " + id));
  }
  return Ok();
}

// Returns the proposal with its full stdin text, unlike the turn listing, and with the staleness
// rule applied. An empty optional means there is no such proposal.
Result<std::optional<SkillScriptProposal>> LookupSkillScriptProposal(
    const repository::Repository& db, std::string_view user_id, std::string_view proposal_id) {
  ZX_ASSIGN_OR_RETURN(std::optional<StoredProposal> stored,
                      ReadStoredProposal(db, user_id, proposal_id));
  if (!stored) return std::optional<SkillScriptProposal>();
  return std::optional<SkillScriptProposal>(std::move(stored->proposal));
}

Result<std::vector<SkillScriptProposal>> ListTurnSkillScriptProposals(
    const repository::Repository& db, std::string_view user_id, std::string_view zadavu_id,
    std::string_view turn_id) {
  std::vector<SkillScriptProposal> out;
  const std::string turn = Trim(turn_id);
  if (!db.valid() || Trim(user_id).empty() || turn.empty()) return out;
  std::string sql =
      "SELECT COALESCE(result_json, ''), COALESCE(CAST(updated_at AS TEXT), '') "
      "FROM agent_op_records WHERE user_id = ? AND op = ? AND turn_id = ?";
  std::vector<sqldb::Value> args{std::string(user_id), std::string(model::kScriptProposalOp), turn};
  // A blank zadavu id widens the list to the whole turn instead of matching nothing.
  if (const std::string canvas = Trim(zadavu_id); !canvas.empty()) {
    sql += " AND payload_hash = ?";
    args.emplace_back(canvas);
  }
  // The second sort key gives a fixed order to proposals created at the same stored time.
  sql += " ORDER BY created_at, op_id";
  const TimePoint now = db.Now();
  ZX_RETURN_IF_ERROR(db.conn().Query(sql, args, [&](const sqldb::Stmt& s) -> Status {
    auto v = ParseJson(s.Text(0));
    // An unreadable row is skipped, so it does not hide the other proposals of the turn.
    // ReadStoredProposal, which is asked for one particular row, reports an error in the same
    // case.
    if (!v) return Ok();
    auto proposal = SkillScriptProposalFromJson(*v);
    if (!proposal) return Ok();
    // The raw texts stay empty because this record goes no further than the staleness rule and
    // does not guard an update.
    StoredProposal stored{std::move(*proposal), "", "", std::nullopt};
    if (auto t = ParseTime(s.Text(1))) stored.updated = *t;
    ApplyStaleRunning(stored, now);
    out.push_back(stored.proposal.PublicView());
    return Ok();
  }));
  return out;
}

Status RecordSessionScriptAllow(const repository::Repository& db, std::string_view user_id,
                                std::string_view zadavu_id, std::string_view session_id,
                                std::string_view script_path, const skills::Pin& pin) {
  // A blank part means nothing is recorded, yet the call succeeds. IsSessionScriptAllowed makes
  // the same check and answers false, so both sides agree.
  if (!db.valid() || Trim(user_id).empty() || Trim(zadavu_id).empty() || Trim(session_id).empty() ||
      Trim(script_path).empty()) {
    return Ok();
  }
  const std::string op_id = SkillScriptAllowOpID(zadavu_id, session_id, pin.skill_id,
                                                 pin.version_id, pin.content_hash, script_path);
  // The key is a hash and cannot be turned back into its parts, so they are kept here in plain
  // form. The permission check goes by the key and does not read this text.
  bj::object allow;
  allow["zadavuId"] = zadavu_id;
  allow["contentHash"] = pin.content_hash;
  allow["scriptPath"] = script_path;
  allow["sessionId"] = session_id;
  allow["skillId"] = pin.skill_id;
  allow["versionId"] = pin.version_id;
  const std::string now = FormatDbTime(db.Now());
  // Recording the same permission again refreshes its status and time and keeps created_at. The
  // WHERE on the conflict branch spares a row of another op, which then shows up as zero changes
  // and becomes the error below.
  auto done = db.conn().Exec(
      "INSERT INTO agent_op_records (user_id, op_id, op, payload_hash, status, result_json, "
      "turn_id, caller_kind, client_id, client_label, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, '', '', ?, '', ?, ?) "
      "ON CONFLICT (user_id, op_id) DO UPDATE SET status = excluded.status, "
      "updated_at = excluded.updated_at WHERE agent_op_records.op = excluded.op",
      {std::string(user_id), op_id, std::string(model::kScriptSessionAllowOp), Trim(zadavu_id),
       std::string(model::kScriptSessionAllowActive), WriteJson(allow), Trim(session_id), now,
       now});
  if (!done) return zolvex::Fail(done.error());
  if (done->changes == 0) {
    return zolvex::Fail(
        MakeError(kInternal, "script_allow_key_taken", "会话脚本授权编号已被其他操作记录占用"));
  }
  return Ok();
}

bool IsSessionScriptAllowed(const repository::Repository& db, std::string_view user_id,
                            std::string_view zadavu_id, std::string_view session_id,
                            std::string_view script_path, const skills::Pin& pin) {
  if (!db.valid() || Trim(user_id).empty() || Trim(zadavu_id).empty() || Trim(session_id).empty() ||
      Trim(script_path).empty()) {
    return false;
  }
  auto found = db.conn().QueryValue(
      "SELECT 1 FROM agent_op_records WHERE user_id = ? AND op_id = ? AND op = ? AND status = ?",
      {std::string(user_id),
       SkillScriptAllowOpID(zadavu_id, session_id, pin.skill_id, pin.version_id, pin.content_hash,
                            script_path),
       std::string(model::kScriptSessionAllowOp), std::string(model::kScriptSessionAllowActive)});
  // Needs both a query that worked and a row. A database error thus counts as not allowed, and the
  // request falls back to asking the user.
  return found && found->has_value();
}

// Deletes the rows instead of marking them inactive, so the next request asks for confirmation
// again unless auto-run is on. Finding nothing to delete is a success.
Status RevokeSessionScriptAllows(const repository::Repository& db, std::string_view user_id,
                                 std::string_view zadavu_id, std::string_view session_id) {
  const std::string canvas = Trim(zadavu_id);
  if (!db.valid() || Trim(user_id).empty() || canvas.empty()) return Ok();
  std::string sql =
      "DELETE FROM agent_op_records WHERE user_id = ? AND op = ? AND payload_hash = ?";
  std::vector<sqldb::Value> args{std::string(user_id), std::string(model::kScriptSessionAllowOp),
                                 canvas};
  // A blank session id revokes the permissions of every session under this zadavu id for the user.
  if (const std::string session = Trim(session_id); !session.empty()) {
    sql += " AND client_id = ?";
    args.emplace_back(session);
  }
  auto done = db.conn().Exec(sql, args);
  if (!done) return zolvex::Fail(done.error());
  return Ok();
}

bool SkillScriptAutoRunEnabled(const repository::Repository& db) {
  if (!db.valid()) return false;
  auto setting = repository::SystemSetting(db, kScriptAutoRunSetting);
  if (!setting) return false;
  auto value = ParseJson(setting->value_json);
  // Nothing but the JSON value true turns auto-run on: a failed read, unparseable text, the number
  // 1 or the quoted text "true" all leave it off.
  return value && value->is_bool() && value->get_bool();
}

Status SetSkillScriptAutoRun(const repository::Repository& db, bool enabled) {
  // An error and not a silent success, so the caller learns that the switch was not kept.
  if (!db.valid()) return zolvex::Fail(zolvex::Error::New("settings unavailable"));
  model::SystemSetting setting;
  setting.key = std::string(kScriptAutoRunSetting);
  setting.value_json = enabled ? "true" : "false";
  return repository::SaveSystemSetting(db, setting);
}

// Empty text stands for no database, a blank turn, no matching row or a failed query. Callers take
// it as an unknown session and then neither look up nor record a session permission.
std::string LookupTurnSessionID(const repository::Repository& db, std::string_view user_id,
                                std::string_view turn_id) {
  const std::string turn = Trim(turn_id);
  if (!db.valid() || turn.empty()) return "";
  std::string session;
  Status read = db.conn().Query(
      "SELECT COALESCE(durable_session_id, '') FROM assistant_turns WHERE turn_id = ? AND "
      "user_id = ?",
      {turn, std::string(user_id)}, [&](const sqldb::Stmt& s) -> Status {
        session = Trim(s.Text(0));
        return Ok();
      });
  return read ? session : "";
}

Result<bj::object> ProposeOrRunSkillScript(const Context& ctx, const repository::Repository& db,
                                           const skills::Service* skills, std::string_view user_id,
                                           std::string_view turn_id,
                                           const skills::ScriptRunRequest& request) {
  // Without a database a proposal could never be confirmed: refusing beats
  // answering a proposal that was never kept.
  if (skills == nullptr || !db.valid()) return zolvex::Fail(ScriptSkillUnavailable());
  if (Trim(turn_id).empty()) return zolvex::Fail(ScriptScopeDenied());
  auto validated = skills->ValidateScriptRun(user_id, "", request);
  if (!validated) return zolvex::Fail(MapDomainError(validated.error()));
  const skills::ValidatedScriptRun& run = *validated;

  std::string session = Trim(request.session_id);
  if (session.empty()) session = LookupTurnSessionID(db, user_id, turn_id);

  // Filled from the validated run where it can be, so the user confirms the values that passed
  // validation. The turn, zadavu and session ids come from the call.
  SkillScriptProposal p;
  p.proposal_id = NewSkillScriptProposalID(db.Now());
  p.turn_id = Trim(turn_id);
  p.zadavu_id = Trim(request.zadavu_id);
  p.session_id = session;
  p.skill_id = run.pin.skill_id;
  p.skill_name = run.skill_name;
  p.version_id = run.pin.version_id;
  p.version = run.version_label;
  p.content_hash = run.pin.content_hash;
  p.script_path = run.script_path;
  p.interpreter = run.interpreter;
  p.args = run.args;
  p.stdin_text = run.stdin_text;
  p.stdin_preview = run.stdin_preview;
  p.has_stdin = run.has_stdin;
  p.timeout_sec = run.timeout_sec;
  p.use_workspace_output_dir = run.use_output_dir;
  p.note = run.note;
  p.status = std::string(kScriptPending);
  p.created_at = p.updated_at = ScriptNowText(db);

  // Either condition is enough. The permission check uses the validated path and pin, the same
  // values a remembered confirmation records from the stored proposal, so the two keys match.
  const bool at_once =
      SkillScriptAutoRunEnabled(db) ||
      (!session.empty() &&
       IsSessionScriptAllowed(db, user_id, request.zadavu_id, session, run.script_path, run.pin));
  bj::object answer;
  answer["zadavuId"] = p.zadavu_id;
  if (!at_once) {
    // Stored before the answer goes out, because the confirmation finds the proposal by reading
    // this row.
    if (Status stored = UpsertSkillScriptProposal(db, user_id, p); !stored) {
      return zolvex::Fail(AsError(stored.error()));
    }
    answer["status"] = "requires_confirmation";
    answer["proposal"] = SkillScriptProposalToJson(p.PublicView());
    answer["message"] = kScriptProposalSubmitted;
    return answer;
  }
  p.status = std::string(kScriptRunning);
  // If the running state cannot be stored, the script is not started.
  if (Status stored = UpsertSkillScriptProposal(db, user_id, p); !stored) {
    return zolvex::Fail(AsError(stored.error()));
  }
  ZX_ASSIGN_OR_RETURN(skills::ScriptRunResult result,
                      RunStoredProposal(ctx, db, *skills, user_id, p));
  // Set by RunStoredProposal. A script that ends with a non-zero exit code is still a normal
  // answer here, with status failed and its output; an error from the runner itself returns above.
  answer["status"] = p.status;
  answer["proposal"] = SkillScriptProposalToJson(p.PublicView());
  answer["result"] = ScriptRunResultToJson(result);
  return answer;
}

Result<SkillScriptConfirmation> ConfirmSkillScriptProposal(
    const Context& ctx, const repository::Repository& db, const skills::Service* skills,
    std::string_view user_id, std::string_view turn_id, bool remember, std::string_view proposal_id,
    std::string_view zadavu_id) {
  if (!db.valid() || skills == nullptr) return zolvex::Fail(ScriptSkillUnavailable());
  auto read = ReadStoredProposal(db, user_id, proposal_id);
  if (!read) return zolvex::Fail(AsError(read.error()));
  if (!*read) {
    return zolvex::Fail(
        MakeError(kNotFound, "script_proposal_not_found", "未找到对应的脚本运行提议"));
  }
  // Stays as read to guard the update below, while the changes go into a separate copy.
  const StoredProposal& stored = **read;
  SkillScriptProposal p = stored.proposal;
  const std::string turn = Trim(turn_id);
  // Both the turn and the zadavu id must match. A proposal stored without a turn id is refused as
  // well, since nothing could show that it belongs to the caller.
  if (turn.empty() || Trim(zadavu_id) != p.zadavu_id || p.turn_id.empty() || turn != p.turn_id) {
    return zolvex::Fail(MakeError(kPermissionDenied, "script_proposal_mismatch",
                                  "脚本运行提议不属于当前画布或对话轮次"));
  }
  // Confirming a finished proposal again returns the recorded outcome without a second run. A
  // failed proposal without a result, left by a runner error or a stale run, goes on to run again,
  // and so does a cancelled one.
  if ((p.status == kScriptCompleted || p.status == kScriptFailed) && p.result) {
    return SkillScriptConfirmation{p.PublicView(), p.result};
  }
  if (p.status == kScriptRunning) return zolvex::Fail(AlreadyRunning());

  // The session may have been unknown when the proposal was made, so it is looked up once more;
  // without it the choice to remember has no effect.
  if (p.session_id.empty()) p.session_id = LookupTurnSessionID(db, user_id, p.turn_id);
  if (remember && !p.session_id.empty()) {
    // Recorded before the run starts, so a permission that cannot be stored stops the confirmation
    // while the script has not yet run.
    if (Status allowed =
            RecordSessionScriptAllow(db, user_id, p.zadavu_id, p.session_id, p.script_path,
                                     skills::Pin{p.skill_id, p.version_id, p.content_hash});
        !allowed) {
      return zolvex::Fail(AsError(allowed.error()));
    }
  }
  // A new run: the outcome of an earlier one no longer stands.
  p.status = std::string(kScriptRunning);
  p.result.reset();
  p.updated_at = ScriptNowText(db);
  // This decides who may run the script: whatever the checks above saw, a caller whose row has
  // changed since the read stops here.
  auto moved = UpdateProposalFrom(db, user_id, stored, p);
  if (!moved) return zolvex::Fail(AsError(moved.error()));
  if (!*moved) return zolvex::Fail(AlreadyRunning());

  ZX_ASSIGN_OR_RETURN(skills::ScriptRunResult result,
                      RunStoredProposal(ctx, db, *skills, user_id, p));
  return SkillScriptConfirmation{p.PublicView(), std::move(result)};
}

// Builds the text that hands the outcome back to the conversation. The status comes from the
// proposal and the exit code from the result, so the proposal must be passed as it stands after
// the run. The stdin text is not included.
std::string FormatSkillScriptContinuationMessage(const SkillScriptProposal& p,
                                                 const skills::ScriptRunResult& r) {
  bj::object o;
  o["args"] = ScriptTextArray(p.args);
  o["cancelled"] = r.cancelled;
  o["contentHash"] = p.content_hash;
  o["durationMs"] = r.duration_ms;
  o["exitCode"] = r.exit_code;
  o["interpreter"] = p.interpreter;
  if (r.output_files.empty()) {
    // Written as null instead of being left out, unlike in ScriptRunResultToJson, so the key is
    // present in each message.
    o["outputFiles"] = nullptr;
  } else {
    bj::array files;
    for (const skills::ScriptOutputFile& f : r.output_files) {
      files.push_back(bj::object{{"path", f.path}, {"size", f.size}});
    }
    o["outputFiles"] = std::move(files);
  }
  o["proposalId"] = p.proposal_id;
  o["scriptPath"] = p.script_path;
  o["skillId"] = p.skill_id;
  o["skillName"] = p.skill_name;
  o["status"] = p.status;
  // Shortened for the message alone; the result passed in keeps its full streams.
  o["stderr"] = CutScriptStream(r.stderr_text);
  o["stdout"] = CutScriptStream(r.stdout_text);
  o["timedOut"] = r.timed_out;
  o["versionId"] = p.version_id;
  return "用户已确认并运行技能脚本 `" + p.script_path + "`（状态：" + p.status + "，退出码：" +
         std::to_string(r.exit_code) +
         "）。请根据下面的运行结果继续完成任务：\n<skill_script_result>\n" + WriteCanonicalJson(o) +
         "\n</skill_script_result>";
}

}  // namespace zolvex::ops
