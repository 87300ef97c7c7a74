// The assistant evidence of a diagnostic bundle, read from the files the
// agent host keeps in the workspace data folder: its request and outcome
// ledgers (JSON lines with up to three rotations) and, per durable session,
// a descriptor and a SQLite store of the conversation. Only identifiers,
// model and tool names, status words, times, durations and reason words of
// fixed lists leave the reader; no free text of those files does. A store's
// message belongs to the turn its "turnId" (or its entry's) names when that
// is one of the bundle's turns of the session; the others are reported for
// the session alone, and make the answer partial.
//
// The reader never writes, creates or locks anything of the agent host's:
// every file opens beneath one descriptor of the data folder without
// following links, and a session store opens read-only and query-only. Its
// work is bounded (four files per ledger, 1 MiB each, lines of 8 KiB,
// descriptors of 64 KiB, 32 stores with 500 ms per query, 3 s in all by
// the injected clock, 2000 records), and what it could not read lowers the
// coverage it reports instead of failing the bundle.
//
// Threading contract: a Reader holds only its folder and clock; calls may
// run side by side.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "diagnostics/diagnostics/service.h"

namespace zolvex::assistantdiagnostics {

inline constexpr int kRecordLimit = 2000;

class Reader final : public diagnostics::AssistantEvidenceProvider {
 public:
  // The folder made absolute with its links resolved (as far as that
  // goes); the clock (the real one when null) must outlive the reader.
  static Reader New(const std::string& data_dir, const Clock* clock = nullptr);

  // "assistant_scope_required" for an empty user; everything else is told
  // by the snapshot's coverage.
  Result<diagnostics::AssistantEvidenceSnapshot> DiagnosticAssistantEvidence(
      const std::string& user_id, TimePoint from, TimePoint to,
      const std::vector<diagnostics::AssistantTurnEvidence>& turns) override;

  const std::string& data_dir() const { return data_dir_; }

 private:
  Reader(std::string data_dir, const Clock* clock)
      : data_dir_(std::move(data_dir)), clock_(clock) {}
  std::string data_dir_;
  const Clock* clock_;
};

// The outcome reasons a ledger line may carry into a bundle, from a JSON
// array of words (empty entries ignored); a text that is not one fails with
// "invalid embedded model_outcome_reasons.json: " and the parse error.
Result<std::set<std::string, std::less<>>> LoadAllowedOutcomeReasons(std::string_view json_text);
// The list compiled into the program.
std::string_view EmbeddedOutcomeReasons();

// The one query a session store answers: nine error words, then the
// window's first and last millisecond, as parameters. Shown for the
// benchmark, which runs it raw beside the reader.
std::string_view SessionMessagesSql();

}  // namespace zolvex::assistantdiagnostics
