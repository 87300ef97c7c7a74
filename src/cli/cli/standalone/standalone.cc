/*
 * Picks the handler for a standalone command by its first word and passes it the remaining words.
 * Errors from the skills client are turned into the program's own refusals on the way out; the
 * other two handlers' results are returned as they are.
 */
#include "cli/cli/standalone/standalone.h"

#include "base/kernel/json_writer.h"
#include "cli/cli/internal.h"
#include "cli/cli/skills/skills.h"

namespace zolvex::cli {
namespace {

// The skills verb needs no workspace; its refusals keep their exit code,
// and the market's Retry-After goes along as a detail.
Status RunSkills(const std::vector<std::string>& args, const EnvLookup& env, const Io& io) {
  Status st = skillhubcli::Run(Context::Background(), args, io.out, skillhubcli::Options{env});
  if (st) return st;
  const skillhubcli::Error* e = skillhubcli::FindError(st.error());
  // An error that does not carry the skills client's own type has no exit code or reason to take
  // over, so it is returned unchanged.
  if (e == nullptr) return st;
  std::string details;
  if (!e->retry_after.empty()) {
    JsonWriter w;
    w.BeginObject().Text("retryAfter", e->retry_after).EndObject();
    details = w.Done();
  }
  return Fail(Refuse(e->code, e->reason, e->message, std::move(details)));
}

}  // namespace

Status RunStandalone(const std::vector<std::string>& args, const EnvLookup& env, const Io& io) {
  const std::string word = args.empty() ? std::string() : args[0];
  // With no arguments the offset is 0, so the range stays valid and the empty word ends in the
  // error below.
  std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  if (word == "skills") return RunSkills(rest, env, io);
  if (word == "diagnostics") return RunDiagnostics(rest, io);
  if (word == "plugin") return RunPlugin(rest, io);
  return Fail(Error::New("not a standalone command: " + word));
}

}  // namespace zolvex::cli
