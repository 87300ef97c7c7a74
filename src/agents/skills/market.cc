// The skills market operations of the skills library service: search and
// catalogue pages with the built-in releases first, release details with a
// compatibility verdict, file reads, install, the version list, rollback
// and fork.
#include <boost/json.hpp>
#include <set>

#include "agents/skillhub/client.h"
#include "agents/skillhub/paths.h"
#include "agents/skillhub/verify.h"
#include "agents/skills/refusal.h"
#include "agents/skills/service.h"
#include "agents/skills/service_shared.h"
#include "base/buildinfo/buildinfo.h"
#include "base/kernel/app_error.h"
#include "base/kernel/base64.h"
#include "base/kernel/environment_names.h"
#include "base/kernel/time_text.h"
#include "base/kernel/utf8.h"
#include "store/repository/catalogue/skill_version_store.h"

namespace zolvex::skills {

namespace {

// The target sent with a search, repeated in the answer built when the market cannot be reached.
constexpr char kMarketTarget[] = "zolvex";
constexpr char kUpdateClientMessage[] = "请先更新 Zolvex，再安装这个技能";
constexpr char kUnverifiedCapability[] = "当前工作区尚未验证技能要求的能力：";

Error MarketRefusal(int status, std::string message) {
  return NewAppError(status, std::move(message)).ToError();
}

// A release that does not verify is refused for what the market sent (409),
// a key set that cannot be used for what the administrator set (412): both
// are answers for the page with the check's own text, not failures of this
// program.
Status VerifyMarketRelease(const skillhub::Release& release, const EnvLookup& env) {
  Status verified = skillhub::VerifyRelease(release, env);
  if (verified) return verified;
  AppError e;
  if (verified.error().Is(skillhub::kErrTrustedKeysInvalid)) {
    e.status = e.code = 412;
    e.reason = "skill_trusted_keys_invalid";
  } else if (verified.error().Is(skillhub::kErrReleaseUnverified)) {
    e.status = e.code = 409;
    e.reason = "skill_release_unverified";
  } else {
    // An error of neither kind passes on unchanged, so another failure is not shown as a verdict
    // on the release.
    return verified;
  }
  e.message = verified.error().Text();
  return Fail(e);
}

bool KnownCapability(std::string_view word) {
  for (const std::string& c : KnownMarketCapabilities()) {
    if (c == word) return true;
  }
  return false;
}

// Three decimal parts after trimming and one leading "v".
std::optional<std::array<int64_t, 3>> ReadVersionParts(std::string_view text) {
  std::string_view v = TrimSpace(text);
  if (v.starts_with('v')) v.remove_prefix(1);
  std::array<int64_t, 3> out{};
  size_t part = 0;
  while (true) {
    const size_t dot = v.find('.');
    std::string_view digits = v.substr(0, dot);
    // The part count is tested before out is written, so a fourth part cannot run past the array.
    // Eighteen digits stay below 10^18, which fits int64_t, so the sum below cannot overflow.
    if (part >= 3 || digits.empty() || digits.size() > 18) return std::nullopt;
    int64_t n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    out[part++] = n;
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  if (part != 3) return std::nullopt;
  return out;
}

// Creates the list on first use and drops a repeated text, so a reason the market already sent is
// not shown twice.
void AddReason(skillhub::Compatibility& c, const std::string& reason) {
  if (!c.reasons) c.reasons.emplace();
  for (const std::string& r : *c.reasons) {
    if (r == reason) return;
  }
  c.reasons->push_back(reason);
}

std::mutex& MarketLockTableMutex() {
  static std::mutex mu;
  return mu;
}

// Every user's market lock, for the life of the process.
std::map<std::string, std::unique_ptr<std::mutex>, std::less<>>& MarketLockTable() {
  // Allocated once and never deleted, so no destructor runs at exit while a thread may still hold
  // or wait for one of the locks.
  static auto* table = new std::map<std::string, std::unique_ptr<std::mutex>, std::less<>>();
  return *table;
}

Error VersionOwnerRefusal() { return Forbidden("只能管理自己的技能版本").ToError(); }

// A release older than the one it is installed over: by version number
// where both labels read as three numbers, else by publication time where
// both read; otherwise nothing says it is older.
bool OlderRelease(const skillhub::Release& candidate, const skillhub::Release& current) {
  auto a = ReadVersionParts(candidate.version_label);
  auto b = ReadVersionParts(current.version_label);
  // The arrays compare as numbers from the left, so 1.9.0 is older than 1.10.0. Equal numbers, as
  // in "v1.2.0" and "1.2.0", do not settle it here but go on to the publication times.
  if (a && b && *a != *b) return *a < *b;
  auto at = ParseRfc3339(candidate.published_at);
  auto bt = ParseRfc3339(current.published_at);
  return at && bt && *at < *bt;
}

}  // namespace

// The match is on the exact word. The install check and the compatibility verdict both read this
// list, so a word added here lets releases that require it be installed.
const std::vector<std::string>& KnownMarketCapabilities() {
  static const std::vector<std::string> known = {"zolvex.zadavu", "model.image", "model.video",
                                                 "model.audio"};
  return known;
}

// Stops at the first unknown word, since an install needs one reason to refuse;
// PopulateReleaseCompatibility collects them all for display. A release without a list passes.
Status CheckMarketRequirements(const skillhub::OptionalList<std::string>& requirements) {
  if (!requirements) return Ok();
  for (const std::string& r : *requirements) {
    if (!KnownCapability(r)) return Fail(MarketRefusal(400, kUnverifiedCapability + r));
  }
  return Ok();
}

bool MarketClientCompatible(std::string_view client_version, std::string_view minimum) {
  // Answered before the client's own version is read, so a build whose version is not three
  // numbers can still take releases that set no minimum.
  if (TrimSpace(minimum).empty()) return true;
  // A build names its commit after "+" ("0.4.0+614a0363"); that says which
  // build it is, not which version.
  client_version = client_version.substr(0, client_version.find('+'));
  // Looked for after the "+" part is cut, because a dash in there, as in "0.4.0+a-b", does not
  // mark a pre-release.
  const size_t dash = client_version.find('-');
  const bool pre_release = dash != std::string_view::npos;
  auto client = ReadVersionParts(client_version.substr(0, dash));
  auto wanted = ReadVersionParts(minimum);
  // A version that cannot be read on either side counts as incompatible. That includes a minimum
  // with a suffix, such as "0.4.0-rc1".
  if (!client || !wanted) return false;
  for (size_t i = 0; i < 3; ++i) {
    if ((*client)[i] != (*wanted)[i]) return (*client)[i] > (*wanted)[i];
  }
  // All three numbers are equal here, and a pre-release comes before its release: "0.4.0-rc1" does
  // not meet a minimum of "0.4.0", though it meets "0.3.9" in the loop above.
  return !pre_release;
}

// There are three outcomes: blank text is a success holding no release, text that does not parse
// or lacks either id is an error, and the rest is a release. Callers must test the result and then
// the optional inside it.
Result<std::optional<skillhub::Release>> MarketReleaseMetadata(std::string_view text) {
  if (TrimSpace(text).empty()) return std::optional<skillhub::Release>();
  auto release = skillhub::ParseReleaseJson(text);
  if (!release) return Fail(Error::Wrap("读取技能市场版本资料失败", release.error()));
  if (release->skill_id.empty() || release->release_id.empty()) {
    return Fail(Error::New("技能市场版本资料缺少发布身份"));
  }
  return std::optional<skillhub::Release>(std::move(*release));
}

void Service::SetMarketSettings(MarketSettings settings) {
  std::lock_guard guard(shared_->mu);
  shared_->market = std::move(settings);
}

namespace {

// Hands out a copy taken under the lock, so callers do network work without holding it and keep
// one consistent set of settings while another thread replaces them. The process environment is
// filled in on the copy only.
MarketSettings SettingsOf(Service::Shared& shared) {
  std::lock_guard guard(shared.mu);
  MarketSettings s = shared.market;
  if (!s.env) s.env = ProcessEnv();
  return s;
}

}  // namespace

// A version in the settings wins over the one built into the program.
std::string Service::MarketClientVersion() const {
  MarketSettings s = SettingsOf(*shared_);
  return s.client_version.empty() ? buildinfo::Current().version : s.client_version;
}

// Built anew for each call from the current settings, so a changed address or network counts from
// the next operation on.
Result<skillhub::Client> Service::MarketClient() const {
  MarketSettings s = SettingsOf(*shared_);
  std::string base = s.env(kEnvZolvexSkillhubURL);
  if (base.empty()) base = skillhub::kDefaultMarketURL;
  return skillhub::Client::New(base, {.network = s.network, .timeout = s.timeout, .env = s.env});
}

// Serializes market changes of one user inside this process. The data folder is part of the key,
// so services on different folders do not block each other, while two on the same folder share a
// lock. std::mutex is not recursive: a method holding this lock must not call another that takes
// it.
std::unique_lock<std::mutex> Service::LockMarket(std::string_view user_id) const {
  const std::string key = data_dir_.string() + "/" + std::string(user_id);
  std::mutex* mu = nullptr;
  {
    std::lock_guard guard(MarketLockTableMutex());
    auto& slot = MarketLockTable()[key];
    if (!slot) slot = std::make_unique<std::mutex>();
    // The pointer outlives the table's guard because entries are not erased and each mutex sits in
    // its own allocation.
    mu = slot.get();
  }
  // Waits only after the table's mutex is released; otherwise one user's slow install would hold
  // up every other user at the table.
  return std::unique_lock<std::mutex>(*mu);
}

// Merges the market's own verdict with the local checks. The local checks can only turn the status
// to "unsupported", so a refusal sent by the market stays.
void Service::PopulateReleaseCompatibility(skillhub::Release& release) const {
  skillhub::Compatibility c;
  const bool had = release.compatibility.has_value();
  if (had) c = *release.compatibility;
  if (c.status.empty()) c.status = "supported";
  if (c.reasons) c.reasons = std::vector<std::string>(*c.reasons);
  if (release.requirements) {
    for (const std::string& r : *release.requirements) {
      if (KnownCapability(r)) continue;
      AddReason(c, kUnverifiedCapability + r);
      c.status = "unsupported";
    }
  }
  if (!MarketClientCompatible(MarketClientVersion(), release.min_client_version)) {
    AddReason(c, kUpdateClientMessage);
    c.status = "unsupported";
  }
  const bool any_reason = c.reasons && !c.reasons->empty();
  // A verdict is kept when it says something or when the market sent one, and then it has a
  // reasons list, if an empty one. A release with nothing to report goes out without the field.
  if (c.status == "unsupported" || any_reason || had) {
    if (!c.reasons) c.reasons.emplace();
    release.compatibility = std::move(c);
  } else {
    release.compatibility.reset();
  }
}

Result<skillhub::SearchResult> Service::MarketSearch(const Context& ctx, std::string_view query,
                                                     int64_t page, int64_t page_size) const {
  std::vector<skillhub::Release> builtins = MatchingBuiltinMarketReleases(query);
  ZX_ASSIGN_OR_RETURN(skillhub::Client client, MarketClient());
  // Zero or negative values mean page 1 and 20 items. The tests on page below use the same limit,
  // so page 0 is treated as the first page throughout.
  const int64_t effective_page = page <= 0 ? 1 : page;
  const int64_t effective_size = page_size <= 0 ? 20 : page_size;
  auto market =
      client.Search(ctx, query, kMarketTarget, {"zolvex.zadavu"}, effective_page, effective_size);
  // Without built-ins there is nothing to merge, so the market's answer or error goes out as it
  // came.
  if (builtins.empty()) return market;

  std::vector<skillhub::SearchItem> items;
  std::set<std::string, std::less<>> builtin_ids;
  for (const skillhub::Release& r : builtins) {
    skillhub::SearchItem item;
    item.kind = "skill";
    item.skill_id = r.skill_id;
    item.release_id = r.release_id;
    item.version_label = r.version_label;
    item.name = r.name;
    item.description = r.description;
    item.author = r.author;
    item.license = r.license;
    item.source_url = r.source_url;
    item.requirements = r.requirements;
    item.compatibility.status = "supported";
    item.compatibility.reasons.emplace();
    // No signature is checked for a built-in on this path, so the item does not claim one.
    item.verification = "unverified";
    items.push_back(std::move(item));
    builtin_ids.insert(r.skill_id);
  }
  if (!market) {
    // On the first page the built-ins alone are a useful answer and the market's error is dropped.
    // Later pages hold market items only, so there the error is reported.
    if (page > 1) return Fail(market.error());
    skillhub::SearchResult out;
    out.total = static_cast<int64_t>(items.size());
    out.items = std::move(items);
    out.page = 1;
    out.page_size = effective_size;
    out.target = kMarketTarget;
    return out;
  }
  skillhub::SearchResult out = std::move(*market);
  std::vector<skillhub::SearchItem> remaining;
  int64_t dropped = 0;
  if (out.items) {
    for (skillhub::SearchItem& item : *out.items) {
      // The market may list a skill that is also built in; the built-in entry stands and the
      // market's copy is left out.
      if (builtin_ids.contains(item.skill_id)) {
        ++dropped;
      } else {
        remaining.push_back(std::move(item));
      }
    }
  }
  // Counted before the market's items are appended to the same vector; taken later, it would
  // include them and inflate the total.
  const int64_t builtin_count = static_cast<int64_t>(items.size());
  if (page <= 1) {
    for (skillhub::SearchItem& item : remaining) items.push_back(std::move(item));
    if (static_cast<int64_t>(items.size()) > effective_size) items.resize(size_t(effective_size));
    out.items = std::move(items);
  } else {
    out.items = std::move(remaining);
  }
  // With a market total of 45, three built-ins and one duplicate dropped from this page, the
  // result is 45 + 3 - 1 = 47.
  out.total = out.total + builtin_count - dropped;
  return out;
}

Result<skillhub::Catalog> Service::MarketCatalog(const Context& ctx, std::string_view query,
                                                 int64_t page, int64_t page_size) const {
  std::vector<skillhub::Release> builtins = MatchingBuiltinMarketReleases(query);
  ZX_ASSIGN_OR_RETURN(skillhub::Client client, MarketClient());
  // Unlike MarketSearch, page and size go to the market as given, and the first page below is
  // exactly page 1.
  auto market = client.CatalogPage(ctx, query, page, page_size);
  if (builtins.empty()) return market;
  // Taken before builtins is moved from or extended, because both happen further down.
  const int64_t builtin_count = static_cast<int64_t>(builtins.size());
  if (!market) {
    if (page != 1) return Fail(market.error());
    skillhub::Catalog out;
    out.items = std::move(builtins);
    out.total = builtin_count;
    out.page = 1;
    out.page_size = page_size;
    return out;
  }
  std::set<std::string, std::less<>> builtin_ids;
  for (const skillhub::Release& r : builtins) builtin_ids.insert(r.skill_id);
  skillhub::Catalog out = std::move(*market);
  std::vector<skillhub::Release> remaining;
  int64_t dropped = 0;
  if (out.items) {
    for (skillhub::Release& r : *out.items) {
      if (builtin_ids.contains(r.skill_id)) {
        ++dropped;
      } else {
        remaining.push_back(std::move(r));
      }
    }
  }
  if (page == 1) {
    for (skillhub::Release& r : remaining) builtins.push_back(std::move(r));
    // A size of zero or less leaves the list uncut. Without the first test a negative size would
    // turn into a huge size_t in resize.
    if (page_size > 0 && static_cast<int64_t>(builtins.size()) > page_size) {
      builtins.resize(size_t(page_size));
    }
    out.items = std::move(builtins);
  } else {
    out.items = std::move(remaining);
  }
  out.total += builtin_count - dropped;
  return out;
}

Result<skillhub::Release> Service::MarketRelease(const Context& ctx, std::string_view skill_id,
                                                 std::string_view release_id) const {
  // Checked first, so malformed ids are refused before any lookup or request uses them.
  if (!skillhub::ValidResourceID(skill_id) || !skillhub::ValidResourceID(release_id)) {
    return Fail(MarketRefusal(400, "技能版本地址无效"));
  }
  // Built-ins come with the program, so they need neither the market nor a signature check, only
  // the compatibility verdict.
  if (auto builtin = FindBuiltinMarketRelease(skill_id, release_id)) {
    PopulateReleaseCompatibility(builtin->release);
    return std::move(builtin->release);
  }
  ZX_ASSIGN_OR_RETURN(skillhub::Client client, MarketClient());
  ZX_ASSIGN_OR_RETURN(skillhub::Release release, client.FetchRelease(ctx, skill_id, release_id));
  // A release can verify and still not be the one asked for, so its identity is compared
  // separately from its signature.
  if (release.skill_id != skill_id || release.release_id != release_id) {
    return Fail(MarketRefusal(400, "技能市场返回了其他版本"));
  }
  // Must run on the release as the market sent it, before PopulateReleaseCompatibility writes its
  // verdict into it.
  ZX_RETURN_IF_ERROR(VerifyMarketRelease(release, client.env()));
  PopulateReleaseCompatibility(release);
  return release;
}

Result<skillhub::FileChunk> Service::MarketFile(const Context& ctx, std::string_view skill_id,
                                                std::string_view release_id, std::string_view path,
                                                int64_t offset, int64_t limit) const {
  if (auto builtin = FindBuiltinMarketRelease(skill_id, release_id)) {
    return ReadBuiltinMarketFile(builtin->release, builtin->version, path, offset, limit);
  }
  ZX_ASSIGN_OR_RETURN(skillhub::Client client, MarketClient());
  return client.File(ctx, skill_id, release_id, path, offset, limit);
}

Result<SkillItem> Service::InstallMarket(const Context& ctx, std::string_view user_id,
                                         std::string_view skill_id, std::string_view release_id) {
  // Held until return, download included, so two installs by one user cannot both find no existing
  // skill and create it twice.
  std::unique_lock<std::mutex> held = LockMarket(user_id);
  // A built-in has nothing to download; installing it only marks it as added for this user.
  if (FindBuiltinMarketRelease(skill_id, release_id)) {
    return SetSkillAdded(user_id, skill_id, true);
  }
  ZX_ASSIGN_OR_RETURN(skillhub::Release release, MarketRelease(ctx, skill_id, release_id));
  // MarketRelease marks an unsuitable release but still returns it, so the install has to refuse
  // it here, before the download.
  ZX_RETURN_IF_ERROR(CheckMarketRequirements(release.requirements));
  if (!MarketClientCompatible(MarketClientVersion(), release.min_client_version)) {
    return Fail(MarketRefusal(400, kUpdateClientMessage));
  }
  ZX_ASSIGN_OR_RETURN(skillhub::Client client, MarketClient());
  // Signed means checked against a configured key: without keys a release
  // is taken unsigned.
  const bool is_signed = !client.env()(kEnvZolvexSkillhubTrustedKeys).empty();
  ZX_ASSIGN_OR_RETURN(std::string zip, client.ArchiveWithToken(ctx, release.download_url, ""));
  // Size and digest are compared before the ZIP is opened, so bytes other than the release's own
  // archive never get to the unpacking step.
  if (skillhub::Digest(zip) != release.archive_sha256 ||
      static_cast<int64_t>(zip.size()) != release.archive_bytes) {
    return Fail(MarketRefusal(409, "下载包校验失败，原有技能未改变"));
  }
  ZX_ASSIGN_OR_RETURN(SkillArchive archive, ArchiveFromZip(zip, ""));
  const size_t manifest_size = release.files ? release.files->size() : 0;
  // The equal count, with the loop below, makes manifest and archive match one to one: as many
  // entries as files, each found and none repeated.
  if (archive.content_hash != release.content_hash || archive.files.size() != manifest_size) {
    return Fail(MarketRefusal(409, "技能内容与发布版本不一致"));
  }
  std::set<std::string, std::less<>> seen;
  if (release.files) {
    for (const skillhub::ReleaseFile& entry : *release.files) {
      auto it = archive.files.find(entry.path);
      // A path listed twice fails at insert. For files a and b with a manifest of a and a the
      // counts agree, yet b would go unnoticed without this.
      if (it == archive.files.end() || !seen.insert(entry.path).second ||
          static_cast<int64_t>(it->second.size()) != entry.size) {
        return Fail(MarketRefusal(409, "技能文件清单校验失败"));
      }
      std::string digest = skillhub::Digest(it->second);
      if (digest != entry.sha256) return Fail(MarketRefusal(409, "技能文件清单校验失败"));
      archive.file_sha256[entry.path] = std::move(digest);
    }
  }
  // Set before the archive is moved into the input below. The stored release text is what later
  // installs and RollbackMarket read back to learn this version's label, name and source.
  archive.metadata.version = release.version_label;
  archive.metadata.market_release_json = skillhub::ReleaseJsonText(release);

  ZX_ASSIGN_OR_RETURN(std::optional<model::Skill> existing,
                      repository::MarketSkill(repo_, user_id, skill_id));
  // For a market skill source_commit holds the release id. Both must match: the same content under
  // a new release id is still recorded as a version.
  if (existing && existing->content_hash == release.content_hash &&
      existing->source_commit == release.release_id) {
    return SkillDetail(user_id, existing->id);
  }
  SkillVersionInput input{.archive = std::move(archive),
                          .name = release.name,
                          .description = release.description,
                          .is_private = true,
                          .source_commit = release.release_id,
                          .auto_update = false,
                          .market_signed = is_signed};
  if (existing) {
    // Installing an earlier release over a later one makes it current all
    // the same (the later stays in the version list); the answer says so.
    std::optional<SkillItem::ReplacedRelease> replaced;
    // Works out a note, not a condition: if the current version cannot be read or its release text
    // is blank or broken, the note is left out and the install goes on.
    if (auto current = repository::SkillVersion(repo_, existing->current_version_id)) {
      auto stored = MarketReleaseMetadata(current->market_release_json);
      if (stored && *stored && OlderRelease(release, **stored)) {
        replaced = SkillItem::ReplacedRelease{(*stored)->release_id, (*stored)->version_label};
      }
    }
    // Moves out of existing, so whatever is needed from it, such as current_version_id, must be
    // read above.
    model::Skill skill = std::move(*existing);
    // Read through input because archive was moved into it and no longer holds the files.
    skill.instruction = input.archive.files.at("SKILL.md");
    skill.name = release.name;
    skill.description = release.description;
    ZX_RETURN_IF_ERROR(AddSkillArchiveVersion(skill, model::kSkillSourceMarket, release.source_url,
                                              skill_id, false, input));
    ZX_ASSIGN_OR_RETURN(SkillItem item, SkillDetail(user_id, skill.id));
    // Added to the finished item, so the note travels with this one answer.
    item.replaced_newer_release = std::move(replaced);
    return item;
  }
  // A release that names no source gets its page on the market as the address.
  const std::string source_url = release.source_url.empty()
                                     ? client.BaseURL() + "/skills/" + std::string(skill_id)
                                     : release.source_url;
  ZX_ASSIGN_OR_RETURN(
      model::Skill created,
      CreateSkillFromArchive(user_id, model::kSkillSourceMarket, source_url, skill_id, input));
  return SkillDetail(user_id, created.id);
}

Result<std::vector<model::SkillVersion>> Service::MarketVersions(std::string_view user_id,
                                                                 std::string_view skill_id) const {
  ZX_ASSIGN_OR_RETURN(model::Skill skill, VisibleSkill(user_id, skill_id));
  // A user may see a skill that someone else owns; its versions are for the owner only.
  if (skill.owner_id != user_id) return Fail(VersionOwnerRefusal());
  return repository::SkillVersions(repo_, skill.id);
}

Result<SkillItem> Service::RollbackMarket(std::string_view user_id, std::string_view skill_id,
                                          std::string_view version_id) {
  std::unique_lock<std::mutex> held = LockMarket(user_id);
  ZX_ASSIGN_OR_RETURN(model::Skill skill, VisibleSkill(user_id, skill_id));
  if (skill.owner_id != user_id) return Fail(VersionOwnerRefusal());
  auto version = repository::SkillVersion(repo_, version_id);
  if (!version) {
    // Only a missing version becomes a 400; other store errors keep their own meaning.
    if (version.error().Is(repository::kErrNotFound)) {
      return Fail(MarketRefusal(400, "技能版本不存在"));
    }
    return Fail(version.error());
  }
  // A version id is looked up without its skill, so it may belong to another one. The answer is
  // then the same as for an id that does not exist.
  if (version->skill_id != skill.id) return Fail(MarketRefusal(400, "技能版本不存在"));
  // Loads the version by id and content hash; its instruction becomes the skill's current one.
  ZX_ASSIGN_OR_RETURN(AgentResource resource,
                      AgentVersion(user_id, Pin{skill.id, version->id, version->content_hash}));
  std::string name = skill.name;
  std::string description = skill.description;
  std::string source_url = skill.source_url;
  // A market skill takes back the name, description and address its release had. Other skills, and
  // versions stored without release text, keep the present ones.
  if (skill.source_type == model::kSkillSourceMarket) {
    ZX_ASSIGN_OR_RETURN(std::optional<skillhub::Release> release,
                        MarketReleaseMetadata(version->market_release_json));
    if (release) {
      name = release->name;
      description = release->description;
      source_url = release->source_url;
    }
  }
  // Comes after every check that can refuse, and takes the values gathered above in one call.
  ZX_RETURN_IF_ERROR(repository::SwitchSkillVersion(
      repo_, user_id, skill.id, version->id, resource.instruction, name, description, source_url));
  return SkillDetail(user_id, skill.id);
}

// Needs the skill to be visible, not owned: the copy is a new private skill of the caller, and the
// original is left as it is.
Result<SkillItem> Service::ForkMarket(std::string_view user_id, std::string_view skill_id) {
  std::unique_lock<std::mutex> held = LockMarket(user_id);
  ZX_ASSIGN_OR_RETURN(model::Skill skill, VisibleSkill(user_id, skill_id));
  ZX_ASSIGN_OR_RETURN(Bundle bundle, SkillPackageBundle(user_id, skill.id));
  FileMap files;
  for (const BundleFile& f : bundle.files) {
    // One file that does not decode ends the fork before anything is created.
    ZX_ASSIGN_OR_RETURN(std::string bytes, Base64DecodePadded(f.content_base64));
    files[f.path] = std::move(bytes);
  }
  auto entry = files.find("SKILL.md");
  if (entry == files.end()) return Fail(BadSkillRequest("技能包缺少 SKILL.md"));
  SkillPackageMetadata metadata = ParseSkillPackageMetadata(entry->second);
  ZX_ASSIGN_OR_RETURN(SkillArchive archive, FinalizeSkillArchive(std::move(files), metadata));
  // Parsed only to check it: release text that cannot be read fails the fork, and valid text is
  // carried over as it stands, without being written anew.
  ZX_ASSIGN_OR_RETURN(std::optional<skillhub::Release> release,
                      MarketReleaseMetadata(bundle.market_release_json));
  if (release) archive.metadata.market_release_json = bundle.market_release_json;
  // Cut first and extended after, so a long name cannot push the ending off: 72 characters kept
  // and 7 added make at most 79.
  const std::string name = FirstRunes(skill.name, 72) + " · 我的改写";
  SkillVersionInput input{.archive = std::move(archive),
                          .name = name,
                          .description = skill.description,
                          .tag = skill.tag,
                          .is_private = true};
  // Created as a markdown skill, not a market one, so RollbackMarket leaves the fork's name and
  // description alone.
  ZX_ASSIGN_OR_RETURN(
      model::Skill created,
      CreateSkillFromArchive(user_id, model::kSkillSourceMarkdown, skill.source_url, "", input));
  return SkillDetail(user_id, created.id);
}

}  // namespace zolvex::skills
