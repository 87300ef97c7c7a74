/*
 * Keeps a feed address of the user's choice in a small JSON file and works out which address is in
 * force. SaveFeedURL stores only what CheckFeedAddress returns, SavedFeedURL reads it back, and
 * ReadFeedSetting puts the environment before the saved address and that before the built-in one.
 * FeedSettingJson writes the outcome as JSON.
 */
#include "system/desktopupdate/feed_setting.h"

#include <boost/json.hpp>

#include "base/kernel/app_error.h"
#include "base/kernel/env.h"
#include "base/kernel/environment_names.h"
#include "base/kernel/files.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "system/desktopupdate/engine.h"
#include "system/outbound/target_policy.h"
#include "system/outbound/url.h"

namespace zolvex::desktopupdate {
namespace {

namespace json = boost::json;

constexpr char kFeedSettingFile[] = "update-feed.json";
constexpr size_t kFeedSettingLimit = 16 * 1024;

}  // namespace

std::string FeedSettingJson(const FeedSetting& s) {
  json::object o;
  o["feedUrl"] = s.feed_url;
  o["savedFeedUrl"] = s.saved_feed_url;
  o["defaultFeedUrl"] = s.default_feed_url;
  o["custom"] = s.custom;
  o["fromEnvironment"] = s.from_environment;
  o["keyPresent"] = s.key_present;
  o["keyFromEnvironment"] = s.key_from_environment;
  o["publicKey"] = s.public_key;
  return WriteJson(o);
}

Result<std::string> CheckFeedAddress(std::string_view url) {
  auto parsed = outbound::ParseURL(Trim(url));
  if (!parsed || parsed->scheme != "https" || parsed->host.empty()) {
    return Fail(NewAppError(400, "更新地址必须是 HTTPS 地址"));
  }
  // The updater's own transport is the strict public one: the same parse
  // and the same policy, less the lookup.
  ZX_RETURN_IF_ERROR(outbound::DefaultTargetPolicy().CheckHostWithoutLookup(
      outbound::TargetKind::kStrictPublic, parsed->host));
  return parsed->Href();
}

// A missing, oversized or malformed file reads as blank, the same as no saved address, so a
// damaged file leads back to the default instead of an error.
std::string SavedFeedURL(const fs::path& data_dir) {
  if (data_dir.empty()) return "";
  auto text = ReadFileLimited(data_dir / kFeedSettingFile, kFeedSettingLimit);
  if (!text) return "";
  auto o = ParseJsonObject(*text);
  if (!o) return "";
  const json::value* v = o->if_contains("feedUrl");
  if (v == nullptr || !v->is_string()) return "";
  return Trim(std::string(v->get_string()));
}

Status SaveFeedURL(const fs::path& data_dir, std::string_view url) {
  if (data_dir.empty()) return Fail(NewAppError(503, "本地工作区尚未就绪"));
  const fs::path file = data_dir / kFeedSettingFile;
  // Blank means going back to the default. Removing a file that is not there sets no error, so
  // clearing twice succeeds.
  if (Trim(url).empty()) {
    std::error_code ec;
    fs::remove(file, ec);
    if (ec) return Fail(Error::FromErrno(ec.value(), "remove the saved update feed"));
    return Ok();
  }
  ZX_ASSIGN_OR_RETURN(std::string normal, CheckFeedAddress(url));
  json::object o;
  o["feedUrl"] = normal;
  return WriteFileAtomic(file, WriteJson(o), AtomicWriteOptions{.mode = 0600});
}

FeedSetting ReadFeedSetting(const fs::path& data_dir) {
  FeedSetting s;
  s.default_feed_url = BuiltInFeedURL();
  const std::string saved = SavedFeedURL(data_dir);
  s.saved_feed_url = saved;
  // Says only that an address is saved; it stays true when the environment overrides that address.
  s.custom = !saved.empty();
  const EnvLookup env = ProcessEnv();
  const std::string fixed = EnvironmentFeedURL(env);
  s.from_environment = !fixed.empty();
  // Both sources are also reported separately, so a saved address stays visible while the
  // environment's one is in force.
  s.feed_url = StringsOr(fixed, StringsOr(saved, s.default_feed_url));
  // The same choice Engine::New makes.
  s.key_from_environment = !Trim(env(kEnvZolvexUpdatePublicKey)).empty();
  s.public_key = StringsOr(env(kEnvZolvexUpdatePublicKey), BuiltInPublicKey());
  s.key_present = !s.public_key.empty();
  return s;
}

}  // namespace zolvex::desktopupdate
