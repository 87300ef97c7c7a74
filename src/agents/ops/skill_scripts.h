// Skill script runs of the built-in assistant: a script of a pinned skill
// runs on the user's machine only once the user allowed it. The assistant
// proposes a run from one of its turns; unless automatic runs are switched
// on, or the user already allowed that very script for the session, the
// run is kept as a pending proposal that the user confirms in the window.
//
// Proposals and the session's standing allows are rows of the operation
// journal (agent_op_records) under op names no operation registers:
// "skill.script.proposal" rows under "script-proposal:" and the proposal
// id, "script:" and the state in status, the full record (standard input
// included) in result_json; "skill.script.session_allow" rows under
// "script-allow:" and a digest of canvas, session, skill version and script
// path. Every read, update and delete also matches the op, so an
// operation's own journal row is never taken for a proposal or an allow.
//
// A confirmation moves a proposal to "running" by an update guarded by the
// state it read, so of two confirmations that meet only one runs the
// script. A proposal left "running" longer than its time limit plus five
// minutes (a run whose last write was lost) reads as failed and may be
// confirmed again.
//
// Every function works on the plain database handle, never inside a
// transaction: a run lasts as long as its script. An invalid handle is an
// absent database: reads answer nothing, writes do nothing, unless said
// otherwise. Plain functions; safe from any thread.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/skills/script_run.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "store/repository/core/repository.h"

namespace zolvex::skills {
class Service;
}

namespace zolvex::ops {

inline constexpr std::string_view kScriptPending = "pending";
inline constexpr std::string_view kScriptRunning = "running";
inline constexpr std::string_view kScriptCompleted = "completed";
inline constexpr std::string_view kScriptFailed = "failed";
inline constexpr std::string_view kScriptCancelled = "cancelled";

inline constexpr std::string_view kScriptAutoRunSetting = "assistant_skill_script_auto_run";
inline constexpr std::string_view kScriptProposalSubmitted =
    "脚本运行提议已提交，等待用户在界面确认后运行。";

// One proposed or performed run.
struct SkillScriptProposal {
  std::string proposal_id;
  std::string turn_id;
  std::string zadavu_id;
  std::string session_id;  // left out when empty
  std::string skill_id;
  std::string skill_name;
  std::string version_id;
  std::string version;
  std::string content_hash;
  std::string script_path;
  std::string interpreter;
  std::vector<std::string> args;
  std::string stdin_text;     // left out when empty; never in a public view
  std::string stdin_preview;  // left out when empty
  bool has_stdin = false;     // left out when false
  int timeout_sec = 0;
  bool use_workspace_output_dir = false;  // left out when false
  std::string note;                       // left out when empty
  std::string status;
  std::optional<skills::ScriptRunResult> result;
  std::string created_at;  // RFC 3339, whole seconds, "Z"; left out when empty
  std::string updated_at;

  // The copy every caller sees: without the standard input.
  SkillScriptProposal PublicView() const;
};

boost::json::object SkillScriptProposalToJson(const SkillScriptProposal& proposal);
Result<SkillScriptProposal> SkillScriptProposalFromJson(const boost::json::value& v);
boost::json::object ScriptRunResultToJson(const skills::ScriptRunResult& result);
Result<skills::ScriptRunResult> ScriptRunResultFromJson(const boost::json::value& v);

// "sp-" and 16 lower-case hex digits of the random source; "sp-" and the
// Unix time in nanoseconds when the source fails.
std::string NewSkillScriptProposalID(TimePoint now);
std::string SkillScriptProposalOpID(std::string_view proposal_id);
// "script-allow:" and the SHA-256 of the trimmed parts joined by zero
// bytes: one script of one pinned version, in one canvas, for one session.
std::string SkillScriptAllowOpID(std::string_view zadavu_id, std::string_view session_id,
                                 std::string_view skill_id, std::string_view version_id,
                                 std::string_view content_hash, std::string_view script_path);
// "failed" without a result or for a time-out or a non-zero exit,
// "cancelled" for a cancelled run, else "completed".
std::string ScriptStatusFromResult(const std::optional<skills::ScriptRunResult>& result);

// Inserts or updates the proposal's row (a blank id does nothing).
Status UpsertSkillScriptProposal(const repository::Repository& db, std::string_view user_id,
                                 const SkillScriptProposal& proposal);
// The full proposal, standard input included; nullopt when there is none.
Result<std::optional<SkillScriptProposal>> LookupSkillScriptProposal(
    const repository::Repository& db, std::string_view user_id, std::string_view proposal_id);
// The turn's proposals (of one canvas when `zadavu_id` is not blank),
// oldest first, as public views; rows that do not decode are skipped.
Result<std::vector<SkillScriptProposal>> ListTurnSkillScriptProposals(
    const repository::Repository& db, std::string_view user_id, std::string_view zadavu_id,
    std::string_view turn_id);

// The session's standing allow of one script of one pinned version.
Status RecordSessionScriptAllow(const repository::Repository& db, std::string_view user_id,
                                std::string_view zadavu_id, std::string_view session_id,
                                std::string_view script_path, const skills::Pin& pin);
// False on any read error.
bool IsSessionScriptAllowed(const repository::Repository& db, std::string_view user_id,
                            std::string_view zadavu_id, std::string_view session_id,
                            std::string_view script_path, const skills::Pin& pin);
// Deletes the canvas's allows (of one session when `session_id` is not
// blank).
Status RevokeSessionScriptAllows(const repository::Repository& db, std::string_view user_id,
                                 std::string_view zadavu_id, std::string_view session_id);

// The workspace setting: only a stored JSON true turns automatic runs on.
bool SkillScriptAutoRunEnabled(const repository::Repository& db);
// Fails "settings unavailable" without a database.
Status SetSkillScriptAutoRun(const repository::Repository& db, bool enabled);

// The durable session of the user's turn; empty on any failure.
std::string LookupTurnSessionID(const repository::Repository& db, std::string_view user_id,
                                std::string_view turn_id);

// Checks the request and either runs the script at once (automatic runs
// on, or the session allowed this script) or stores a pending proposal.
// The answer object: {zadavuId, status, proposal, result} after a run,
// {zadavuId, status "requires_confirmation", proposal, message} otherwise.
// Errors are operation errors.
Result<boost::json::object> ProposeOrRunSkillScript(
    const Context& ctx, const repository::Repository& db, const skills::Service* skills,
    std::string_view user_id, std::string_view turn_id, const skills::ScriptRunRequest& request);

struct SkillScriptConfirmation {
  SkillScriptProposal proposal;  // public view
  std::optional<skills::ScriptRunResult> result;
};
// The user's confirmation of a proposal of the turn on the canvas: runs the
// script (a completed or failed proposal with a result answers its stored
// outcome, nothing runs); `remember` allows the same script for the
// session from then on. Errors are operation errors.
Result<SkillScriptConfirmation> ConfirmSkillScriptProposal(
    const Context& ctx, const repository::Repository& db, const skills::Service* skills,
    std::string_view user_id, std::string_view turn_id, bool remember, std::string_view proposal_id,
    std::string_view zadavu_id);

// The message that hands a confirmed run back to the assistant: the script
// path, status and exit code, then the result object (sorted keys, no
// spaces, < > & escaped; output streams cut at 12,288 bytes) inside a
// <skill_script_result> tag.
std::string FormatSkillScriptContinuationMessage(const SkillScriptProposal& proposal,
                                                 const skills::ScriptRunResult& result);

}  // namespace zolvex::ops
