// The skill script runner's records: what a caller asks to run, what the
// check of the request leaves, and what a run gives back. A script of a
// pinned version runs as a child of its interpreter in a run folder of its
// own ("zolvex-skill-run-*" in the process's temporary folder, 0700, with
// "skill" holding the checked package, "home" and "tmp"), with a cleaned
// environment, a time limit and each output stream kept to 64 KiB; under
// bubblewrap, when it works here, the child sees the system read-only and
// of this user's files only its run folders and its output folder.
//
// Pure records and free functions here; the runs are methods of
// skills::Service (service.h). Safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/skills/agent.h"
#include "base/kernel/env.h"
#include "base/kernel/error.h"
#include "store/model/catalogue_records.h"

namespace zolvex::skills {

inline constexpr int kDefaultScriptTimeoutSec = 300;
inline constexpr int kMaxScriptTimeoutSec = 1800;
inline constexpr size_t kScriptOutputCap = 65536;
inline constexpr std::string_view kScriptTruncatedNote = "\n...[输出已截断，仅保留前 64 KiB]";

// A program name to its path, or an error.
using ScriptLookPath = std::function<Result<std::string>(std::string_view name)>;

struct ScriptRunRequest {
  std::string zadavu_id;
  std::string session_id{};
  std::string turn_id{};
  std::string proposal_id{};
  Pin pin{};
  std::string script_path{};
  std::vector<std::string> args{};
  std::string stdin_text{};
  int timeout_sec = 0;
  bool use_workspace_output_dir = false;
  std::string note{};
};

struct ValidatedScriptRun {
  Pin pin;
  std::string skill_name;
  std::string version_label;
  model::SkillVersion version;
  std::vector<model::SkillFile> files;
  std::string script_path;
  std::string interpreter;
  std::string interpreter_path;
  std::vector<std::string> prefix_args;
  std::vector<std::string> args;
  std::string stdin_text;
  std::string stdin_preview;
  bool has_stdin = false;
  int timeout_sec = 0;
  bool use_output_dir = false;
  std::string note;
};

struct ScriptOutputFile {
  std::string path;
  int64_t size = 0;
};

struct ScriptRunResult {
  int exit_code = -1;
  bool timed_out = false;
  bool cancelled = false;
  int64_t duration_ms = 0;
  std::string stdout_text;
  std::string stderr_text;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  std::vector<ScriptOutputFile> output_files;
};
std::string ScriptRunResultJson(const ScriptRunResult& result);

// The child's whole environment: PATH (the node path's folder first when
// one is given), HOME, TMPDIR, TEMP, TMP, LANG, the Python and terminal
// settings, LC_ALL when the parent has one, and ZOLVEX_OUTPUT_DIR when there
// is an output folder. `parent` gives the parent's variables.
std::vector<std::string> BuildCleanScriptEnv(std::string_view home, std::string_view tmp,
                                             std::string_view output_dir,
                                             std::string_view node_path,
                                             const EnvLookup& parent = ProcessEnv());

// Whether bubblewrap is on the search path and a probe run of it worked
// (probed once per process; without it the process log says so once).
bool ScriptSandboxAvailable();

// The bundled agent host's Node beside the running program, or empty.
std::string BundledNodePath();

// The program and the arguments before the script for an interpreter word.
struct ResolvedInterpreter {
  std::string path;
  std::vector<std::string> prefix_args;
};
Result<ResolvedInterpreter> ResolveScriptInterpreter(std::string_view interpreter,
                                                     std::string_view node_path,
                                                     const ScriptLookPath& look_path);

// The text of a captured stream: every run of bytes that are not UTF-8
// becomes one U+FFFD.
std::string ScriptOutputText(std::string_view bytes);

// ASCII letters, digits, "-" and "_" of the text.
std::string SanitizePathSegment(std::string_view text);

}  // namespace zolvex::skills
