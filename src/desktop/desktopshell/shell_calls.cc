/*
 * Turns a call by name with JSON arguments into a call of the matching DesktopApp method, and its
 * result back into JSON text. CallDesktopShell offers the name to the media saves first and then
 * looks it up in a fixed table, so a name unknown to both gives nullopt while a known method that
 * fails gives an error inside the optional. The arguments are parsed once into CallArgs, and the
 * table's small functions pick them out by position. Helpers such as Done, Text and Component give
 * results of one type the same shape, passing errors through unchanged.
 */
#include "desktop/desktopshell/shell_calls.h"

#include <boost/json.hpp>
#include <functional>
#include <map>

#include "base/kernel/app_error.h"
#include "base/kernel/base64.h"
#include "base/kernel/json.h"
#include "desktop/desktopshell/media_saves_calls.h"
#include "desktop/desktopshell/updates.h"
#include "system/desktopupdate/feed_setting.h"

namespace zolvex::desktopshell {
namespace {

namespace json = boost::json;

// One error for malformed arguments, whether the whole array or a single field is at fault.
Error BadShellArguments() { return NewAppError(400, "调用参数无效"); }

// Arguments by position, read leniently: Text and Flag do not fail on a missing or mistyped item.
// A method that must refuse a wrong type has to look at items itself, as SaveDiagnosticBundle and
// UploadReferenceMedia do.
struct CallArgs {
  json::array items;
  // A string comes back as it is and an object as its JSON text, so {"a":1} arrives as the text
  // {"a":1}. A missing item, a number, a flag, null or an array reads as empty.
  std::string Text(size_t i) const {
    if (i >= items.size()) return "";
    if (items[i].is_string()) return std::string(items[i].get_string());
    // An export request may come as the object itself.
    if (items[i].is_object()) return WriteJson(items[i]);
    return "";
  }
  // True needs a real JSON true; a missing item, the number 1 or the text "true" gives false.
  bool Flag(size_t i) const {
    return i < items.size() && items[i].is_bool() && items[i].get_bool();
  }
};

using Answer = Result<std::string>;
using Method = std::function<Answer(DesktopApp&, const CallArgs&)>;

// Success without a value still needs valid JSON for the page, so it answers the literal null.
Answer Done(const Status& st) {
  if (!st) return Fail(st.error());
  return std::string("null");
}
// Writes the text as a JSON string, quoted and escaped: /tmp/a.zip is answered as "/tmp/a.zip"
// with its quotes.
Answer Text(const Result<std::string>& r) {
  if (!r) return Fail(r.error());
  return WriteJson(json::value(*r));
}
// An error takes precedence, and the state that came with it is then not passed to the page.
Answer Update(const desktopupdate::OperationResult& r) {
  if (r.error) return Fail(*r.error);
  return desktopupdate::UpdateStateJson(r.state);
}
Answer StorageUsage(const Result<desktopstorage::Usage>& r) {
  if (!r) return Fail(r.error());
  return desktopstorage::UsageJson(*r);
}
Answer Reference(const Result<referencestorage::PublicConfig>& r) {
  if (!r) return Fail(r.error());
  return referencestorage::PublicConfigJson(*r);
}
// The page's settings form; a field of another type refuses the call.
Result<referencestorage::Config> ReferenceConfigArg(const CallArgs& args) {
  // The form must be the first argument and an object; a missing or null form is refused here,
  // unlike the null fields inside it.
  if (args.items.empty() || !args.items[0].is_object()) return Fail(BadShellArguments());
  const json::object& o = args.items[0].get_object();
  referencestorage::Config c;
  // Cleared so that a form without a region passes on an empty one, whatever Config starts with.
  c.region = "";
  for (const auto& [key, value] : o) {
    // A null field counts as not sent and leaves the value in c as it was.
    if (value.is_null()) continue;
    if (key == "enabled") {
      if (!value.is_bool()) return Fail(BadShellArguments());
      c.enabled = value.get_bool();
      continue;
    }
    std::string* field = key == "endpoint"          ? &c.endpoint
                         : key == "bucket"          ? &c.bucket
                         : key == "region"          ? &c.region
                         : key == "accessKeyId"     ? &c.access_key_id
                         : key == "secretAccessKey" ? &c.secret_access_key
                         : key == "publicBaseURL"   ? &c.public_base_url
                                                    : nullptr;
    // An unknown key is skipped whatever its type, so a page may send more fields than are read
    // here. A known key with a wrong type, such as a number for "bucket", fails the whole form on
    // the next line.
    if (field == nullptr) continue;
    if (!value.is_string()) return Fail(BadShellArguments());
    *field = std::string(value.get_string());
  }
  return c;
}
Answer Component(const Result<ComponentState>& r) {
  if (!r) return Fail(r.error());
  return ComponentStateJson(*r);
}

// The keys are the names the page calls, so renaming one breaks the page's calls. The table is
// built on first use, which C++ makes thread-safe, and is not destroyed, so a worker still running
// at exit can look names up. std::less<> lets find take a string_view without building a string.
const std::map<std::string, Method, std::less<>>& Methods() {
  static const auto* methods = new std::map<std::string, Method, std::less<>>{
      {"StartupState",
       [](DesktopApp& a, const CallArgs&) -> Answer { return StartupStateJson(a.StartupState()); }},
      {"RetryStartup",
       [](DesktopApp& a, const CallArgs&) -> Answer { return StartupStateJson(a.RetryStartup()); }},
      {"CloseHarnessAndRetry",
       [](DesktopApp& a, const CallArgs&) -> Answer {
         return StartupStateJson(a.CloseHarnessAndRetry());
       }},
      {"RuntimeConfig",
       [](DesktopApp& a, const CallArgs&) -> Answer {
         // The answer carries the launch token, so its text should not end up in a log.
         auto c = a.RuntimeConfig();
         json::object o;
         o["baseURL"] = c.base_url;
         o["launchToken"] = c.launch_token;
         o["uiBootstrapToken"] = c.ui_bootstrap_token;
         return WriteJson(o);
       }},
      {"EmitEvent",
       [](DesktopApp& a, const CallArgs& args) -> Answer {
         // The event name is the first argument. This is also how the page acknowledges a
         // requested reload, with "desktop:reload-ack".
         a.OnPageEvent(args.Text(0));
         return std::string("null");
       }},
      {"UpdateStatus",
       [](DesktopApp& a, const CallArgs&) -> Answer {
         return desktopupdate::UpdateStateJson(a.UpdateStatus());
       }},
      {"CheckForUpdate", [](DesktopApp& a, const CallArgs&) { return Update(a.CheckForUpdate()); }},
      {"DownloadUpdate", [](DesktopApp& a, const CallArgs&) { return Update(a.DownloadUpdate()); }},
      {"InstallUpdate", [](DesktopApp& a, const CallArgs&) { return Done(a.InstallUpdate()); }},
      {"UpdateFeedSetting",
       [](DesktopApp& a, const CallArgs&) -> Answer {
         return desktopupdate::FeedSettingJson(a.UpdateFeedSetting());
       }},
      {"SaveUpdateFeed",
       [](DesktopApp& a, const CallArgs& args) -> Answer {
         auto saved = a.SaveUpdateFeed(args.Text(0));
         if (!saved) return Fail(saved.error());
         return desktopupdate::FeedSettingJson(*saved);
       }},
      {"ConfirmUpdateStartup",
       [](DesktopApp& a, const CallArgs&) { return Done(a.ConfirmUpdateStartup()); }},
      {"OpenUpdateLogDirectory",
       [](DesktopApp& a, const CallArgs&) { return Done(a.OpenUpdateLogDirectory()); }},
      {"DepthComponentStatus",
       [](DesktopApp& a, const CallArgs& args) {
         // Without an argument the flag is false.
         return Component(a.DepthComponentStatus(args.Flag(0)));
       }},
      {"DownloadDepthComponents",
       [](DesktopApp& a, const CallArgs&) { return Component(a.DownloadDepthComponents()); }},
      {"PauseDepthComponentDownload",
       [](DesktopApp& a, const CallArgs&) { return Component(a.PauseDepthComponentDownload()); }},
      {"ConsumeSkillLink",
       [](DesktopApp& a, const CallArgs&) -> Answer {
         // Written as a JSON string; with no link waiting the page gets an empty string, not null.
         return WriteJson(json::value(a.ConsumeSkillLink()));
       }},
      {"OpenSkillMarketURL",
       [](DesktopApp& a, const CallArgs& args) {
         return Done(a.OpenSkillMarketURL(args.Text(0)));
       }},
      {"OpenZolvexGitHub",
       [](DesktopApp& a, const CallArgs&) { return Done(a.OpenZolvexGitHub()); }},
      {"OpenZolvexWebsite",
       [](DesktopApp& a, const CallArgs&) { return Done(a.OpenZolvexWebsite()); }},
      {"OpenZolvexX", [](DesktopApp& a, const CallArgs&) { return Done(a.OpenZolvexX()); }},
      {"OpenPartnerKeysURL",
       [](DesktopApp& a, const CallArgs& args) {
         return Done(a.OpenPartnerKeysURL(args.Text(0)));
       }},
      {"StorageSettings",
       [](DesktopApp& a, const CallArgs&) { return StorageUsage(a.StorageSettings()); }},
      {"ChooseStorageDirectory",
       [](DesktopApp& a, const CallArgs&) { return Text(a.ChooseStorageDirectory()); }},
      {"MigrateStorage",
       [](DesktopApp& a, const CallArgs& args) {
         return StorageUsage(a.MigrateStorage(args.Text(0)));
       }},
      {"StorageMigrationStatus",
       [](DesktopApp& a, const CallArgs&) -> Answer {
         return desktopstorage::ProgressJson(a.StorageMigrationStatus());
       }},
      {"CleanupPreviousStorage",
       [](DesktopApp& a, const CallArgs&) { return StorageUsage(a.CleanupPreviousStorage()); }},
      {"ReferenceStorageSettings",
       [](DesktopApp& a, const CallArgs&) { return Reference(a.ReferenceStorageSettings()); }},
      {"SaveReferenceStorage",
       [](DesktopApp& a, const CallArgs& args) -> Answer {
         // Checked before the app is called, so a malformed form changes no setting.
         auto config = ReferenceConfigArg(args);
         if (!config) return Fail(config.error());
         return Reference(a.SaveReferenceStorage(std::move(*config)));
       }},
      {"TestReferenceStorage",
       [](DesktopApp& a, const CallArgs&) { return Done(a.TestReferenceStorage()); }},
      {"UploadReferenceMedia",
       [](DesktopApp& a, const CallArgs& args) -> Answer {
         std::vector<std::string> ids;
         // A missing or null list becomes an empty one and goes on to the app, which refuses it
         // with its own message about the count.
         if (!args.items.empty() && !args.items[0].is_null()) {
           if (!args.items[0].is_array()) return Fail(BadShellArguments());
           for (const json::value& v : args.items[0].get_array()) {
             // One item that is not a string refuses the whole call, before anything is uploaded.
             if (!v.is_string()) return Fail(BadShellArguments());
             ids.emplace_back(v.get_string());
           }
         }
         auto r = a.UploadReferenceMedia(ids);
         if (!r) return Fail(r.error());
         json::object o;
         // The object is keyed by id, so an id the page sent twice appears once: [a, b, a] answers
         // two members.
         for (const auto& [id, address] : *r) o[id] = address;
         return WriteJson(o);
       }},
      {"ReferenceUploadStatus",
       [](DesktopApp& a, const CallArgs&) -> Answer {
         model::TaskReferenceProgress p = a.ReferenceUploadStatus();
         json::object o;
         o["label"] = p.label;
         o["phase"] = p.phase;
         o["loadedBytes"] = p.loaded_bytes;
         o["totalBytes"] = p.total_bytes;
         o["bytesPerSecond"] = p.bytes_per_second;
         o["startedAt"] = p.started_at;
         o["updatedAt"] = p.updated_at;
         return WriteJson(o);
       }},
      {"ReloadWindow",
       [](DesktopApp& a, const CallArgs& args) { return Done(a.ReloadWindow(args.Flag(0))); }},
      {"SaveDiagnosticBundle",
       [](DesktopApp& a, const CallArgs& args) -> Answer {
         std::string bytes;
         // Missing or null bytes are passed on as empty, and the app answers with its own message
         // for an empty bundle. Another type, or text that is not valid base64, is refused here.
         if (args.items.size() > 1 && !args.items[1].is_null()) {
           if (!args.items[1].is_string()) return Fail(BadShellArguments());
           auto decoded = Base64DecodePadded(args.items[1].get_string());
           if (!decoded) return Fail(BadShellArguments());
           bytes = std::move(*decoded);
         }
         return Text(a.SaveDiagnosticBundle(args.Text(0), bytes));
       }},
      {"ExportRuntimeDiagnosticsToDownloads",
       [](DesktopApp& a, const CallArgs& args) {
         return Text(a.ExportRuntimeDiagnosticsToDownloads(args.Text(0)));
       }},
      {"ExportStartupDiagnostics",
       [](DesktopApp& a, const CallArgs& args) {
         return Text(a.ExportStartupDiagnostics(args.Text(0)));
       }},
      {"RevealDiagnosticBundle",
       [](DesktopApp& a, const CallArgs&) { return Done(a.RevealDiagnosticBundle()); }},
  };
  return *methods;
}

}  // namespace

std::optional<Result<std::string>> CallDesktopShell(DesktopApp& app, std::string_view name,
                                                    std::string_view args_json) {
  // Asked first, so a name known to both is handled by the media saves, with the raw argument
  // text.
  if (auto saved = CallMediaSaves(app.Saves(), name, args_json)) return saved;
  auto it = Methods().find(name);
  if (it == Methods().end()) return std::nullopt;
  CallArgs args;
  // Empty text is accepted as a call without arguments, the same as [].
  if (!args_json.empty()) {
    auto parsed = ParseJson(args_json);
    // The name is already known here, so bad JSON is an error of the call and not nullopt, which
    // would mean no such method.
    if (!parsed || !parsed->is_array()) return Result<std::string>(Fail(BadShellArguments()));
    args.items = std::move(parsed->get_array());
  }
  return it->second(app, args);
}

}  // namespace zolvex::desktopshell
