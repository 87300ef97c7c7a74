/*
 * Turns one stored JSON setting into the public description of the site's look and serves the
 * files it names. ReadDocument is the shared way in: it loads the row, decodes and normalises it,
 * and gives defaults when no row exists. The slot table ties each asset word to its setting field,
 * size limit and accepted types, so reading, checking and uploading follow the same rules. Uploads
 * pass the admin gate, then the content check, then an uploader given by the caller; they don't
 * change the setting. The outside world is reached through Ports, which NewRepositoryService
 * fills.
 */
#include "library/appearance/service.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <ctime>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/mime_sniff.h"
#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "library/admin/call_log.h"
#include "library/appearance/json_members.h"
#include "store/repository/catalogue/settings_store.h"
#include "store/repository/resources/resource_store.h"

namespace zolvex::appearance {
namespace {

namespace bj = boost::json;

constexpr std::string_view kSettingKey = "appearance";
constexpr std::string_view kNotInitialised = "外观配置尚未初始化";
constexpr std::string_view kInvalidDocument = "外观配置格式无效";

struct SlotInfo {
  std::string_view slot;
  // A pointer to member, so code that loops over the slots can read or clear the matching field of
  // the Setting at hand.
  std::string Setting::*id;
  int64_t max_bytes;
  std::string_view label;
  // A slot with fewer than three types is padded with an empty string, which Accepts never matches
  // because it turns an empty type away first.
  std::array<std::string_view, 3> types;
  std::string_view kind;
};

constexpr int64_t kMiB = 1048576;

const std::array<SlotInfo, 4>& Slots() {
  static const std::array<SlotInfo, 4> kSlots = {{
      {"logo",
       &Setting::logo_resource_id,
       5 * kMiB,
       "浅色模式品牌 Logo",
       {"image/png", "image/jpeg", "image/webp"},
       "image"},
      {"logo-dark",
       &Setting::dark_logo_resource_id,
       5 * kMiB,
       "深色模式品牌 Logo",
       {"image/png", "image/jpeg", "image/webp"},
       "image"},
      {"video",
       &Setting::auth_video_resource_id,
       256 * kMiB,
       "品牌视频",
       {"video/mp4", "video/webm", ""},
       "video"},
      {"poster",
       &Setting::auth_video_poster_resource_id,
       10 * kMiB,
       "视频封面",
       {"image/png", "image/jpeg", "image/webp"},
       "image"},
  }};
  return kSlots;
}

const SlotInfo* FindSlot(std::string_view slot) {
  for (const SlotInfo& s : Slots()) {
    if (s.slot == slot) return &s;
  }
  return nullptr;
}

bool Accepts(const SlotInfo& s, std::string_view mime) {
  return !mime.empty() && std::find(s.types.begin(), s.types.end(), mime) != s.types.end();
}

AppError Invalid(std::string message) { return NewAppError(400, std::move(message)); }

// The media type without parameters, trimmed and lower-cased.
std::string EssenceOf(std::string_view mime) {
  // " Image/PNG ; q=1" becomes "image/png". Without a semicolon find gives npos, and the minimum
  // then takes the whole text.
  return ToLowerAscii(Trim(mime.substr(0, std::min(mime.find(';'), mime.size()))));
}

// CR LF and lone CR become `with`, then the text is trimmed.
std::string FoldLineBreaks(std::string_view s, std::string_view with) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += with;
      // Skipping the LF keeps a CR LF pair from leaving a second break: "a\r\nb" with a space
      // gives "a b".
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return Trim(out);
}
std::string CopyRule(std::string_view s) { return FoldLineBreaks(s, "\n"); }
std::string FoldToSpace(std::string_view s) { return FoldLineBreaks(s, " "); }

// Text is trimmed before its default is chosen, so a value of blanks counts as missing. Fields
// without DefaultString may stay empty. The version read from the document is overwritten here.
void Normalise(Setting& s) {
  s.schema_version = kSchemaVersion;
  s.brand_name = DefaultString(Trim(s.brand_name), "Zolvex");
  s.brand_slug = DefaultString(ToLowerAscii(Trim(s.brand_slug)), "zolvex");
  s.auth_hero_title = DefaultString(CopyRule(s.auth_hero_title), Setting{}.auth_hero_title);
  s.auth_hero_description = CopyRule(s.auth_hero_description);
  s.skin_id = DefaultString(Trim(s.skin_id), "classic");
  if (s.skin_themes.empty()) s.skin_themes = DefaultSkinThemes();
  s.skin_themes = NormalizeSkinThemes(std::move(s.skin_themes));
  s.seo_title = FoldToSpace(s.seo_title);
  s.seo_description = CopyRule(s.seo_description);
  s.seo_keywords = FoldToSpace(s.seo_keywords);
  s.footer_copyright = FoldToSpace(s.footer_copyright);
  s.icp_filing_number = FoldToSpace(s.icp_filing_number);
}

std::string Base36(int64_t n) {
  if (n == 0) return "0";
  const bool negative = n < 0;
  // Negating in unsigned arithmetic keeps the smallest int64_t from overflowing.
  uint64_t u = negative ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  while (u > 0) {
    out.push_back("0123456789abcdefghijklmnopqrstuvwxyz"[u % 36]);
    u /= 36;
  }
  if (negative) out.push_back('-');
  // Digits come out lowest first and the sign last, so the reversal puts both right: -37 is built
  // as "11-" and becomes "-11".
  std::reverse(out.begin(), out.end());
  return out;
}

// The slots are fixed words and revisions are base-36 digits or
// "builtin", so neither needs escaping in the address.
std::string AssetURL(std::string_view slot, std::string_view revision) {
  return "/api/public/appearance/assets/" + std::string(slot) + "?v=" + std::string(revision);
}

int LocalYear(const Clock& clock) {
  std::time_t t = std::chrono::system_clock::to_time_t(clock.Now());
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm.tm_year + 1900;
}

// Judges the row's stored status, type and kind, without opening the content. An unknown slot gets
// the same answer as an unsupported type.
Status ValidateResourceType(std::string_view slot, const model::Resource* r) {
  if (r == nullptr || r->status != "ready") return Fail(Invalid("外观资源尚未上传完成"));
  const SlotInfo* s = FindSlot(slot);
  if (s == nullptr || !Accepts(*s, EssenceOf(r->mime_type))) {
    return Fail(Invalid("外观资源文件类型不受支持"));
  }
  if (slot == "video") {
    if (r->kind != "video") return Fail(Invalid("登录页品牌视频必须是视频资源"));
  } else if (r->kind != "image") {
    return Fail(Invalid("Logo 和视频封面必须是图片资源"));
  }
  return Ok();
}

uint32_t BigEndian32(std::string_view b) {
  // The step through unsigned char stops bytes of 0x80 and above from being sign-extended into the
  // higher bits. The caller must supply at least four bytes.
  return (uint32_t{static_cast<unsigned char>(b[0])} << 24) |
         (uint32_t{static_cast<unsigned char>(b[1])} << 16) |
         (uint32_t{static_cast<unsigned char>(b[2])} << 8) |
         uint32_t{static_cast<unsigned char>(b[3])};
}

// Sniffed type; a video slot also takes ISO media with a well-formed first
// "ftyp" box (QuickTime and other brands the sniffer does not call MP4).
std::string detectMIME(std::string_view slot, std::string_view head, int64_t file_size) {
  std::string mime = EssenceOf(DetectContentType(head));
  // Twelve bytes cover the box size, the "ftyp" word at offset 4 and the major brand, so
  // BigEndian32 below has enough to read.
  if (slot != "video" || mime == "video/mp4" || head.size() < 12 || head.substr(4, 4) != "ftyp") {
    return mime;
  }
  const uint32_t box = BigEndian32(head);
  // The box must hold at least its own 12-byte start, be a multiple of 4 and fit in the file: a
  // size of 24 passes for a 1000-byte file, while 0, 1 or 26 do not.
  if (box >= 12 && box % 4 == 0 && file_size >= static_cast<int64_t>(box)) return "video/mp4";
  return mime;
}

class RepositorySettings final : public SettingsStore {
 public:
  explicit RepositorySettings(repository::Repository repo) : repo_(std::move(repo)) {}
  Result<model::SystemSetting> SystemSetting(std::string_view key) override {
    return repository::SystemSetting(repo_, key);
  }

 private:
  repository::Repository repo_;
};

class RepositoryResources final : public Resources {
 public:
  explicit RepositoryResources(repository::Repository repo) : repo_(std::move(repo)) {}
  Result<model::Resource> Resource(std::string_view id) override {
    return repository::Resource(repo_, id);
  }

 private:
  repository::Repository repo_;
};

}  // namespace

namespace {

// Stops at the first member of the wrong type, possibly with s half filled, so the caller must
// drop s on failure.
Status DecodeSettingMembers(const bj::object& o, Setting& s) {
  if (const bj::value* v = o.if_contains("schemaVersion"); v && !v->is_null()) {
    // Only the type matters, since Normalise sets the version. A number such as 1.0 is parsed as a
    // double and refused.
    if (!v->is_int64() && !v->is_uint64()) return WrongMemberType("schemaVersion");
  }
  ZX_RETURN_IF_ERROR(DecodeTextMember(o, "brandName", s.brand_name));
  ZX_RETURN_IF_ERROR(DecodeTextMember(o, "brandSlug", s.brand_slug));
  ZX_RETURN_IF_ERROR(DecodeTextMember(o, "authHeroTitle", s.auth_hero_title));
  ZX_RETURN_IF_ERROR(DecodeTextMember(o, "authHeroDescription", s.auth_hero_description));
  ZX_RETURN_IF_ERROR(DecodeTextMember(o, "logoResourceId", s.logo_resource_id));
  ZX_RETURN_IF_ERROR(DecodeTextMember(o, "darkLogoResourceId", s.dark_logo_resource_id));
  ZX_RETURN_IF_ERROR(DecodeBoolMember(o, "logoFrameEnabled", s.logo_frame_enabled));
  ZX_RETURN_IF_ERROR(DecodeTextMember(o, "authVideoResourceId", s.auth_video_resource_id));
  ZX_RETURN_IF_ERROR(
      DecodeTextMember(o, "authVideoPosterResourceId", s.auth_video_poster_resource_id));
  ZX_RETURN_IF_ERROR(DecodeBoolMember(o, "authVideoAutoplay", s.auth_video_autoplay));
  ZX_RETURN_IF_ERROR(DecodeTextMember(o, "skinId", s.skin_id));
  if (const bj::value* v = o.if_contains("skinThemes"); v && !v->is_null()) {
    if (!v->is_array()) return WrongMemberType("skinThemes");
    std::vector<AppearanceSkinTheme> themes;
    for (const bj::value& t : v->get_array()) {
      ZX_ASSIGN_OR_RETURN(AppearanceSkinTheme theme, DecodeSkinTheme(t));
      themes.push_back(std::move(theme));
    }
    // A stored list replaces what s held as a whole. An empty list is filled again by Normalise.
    s.skin_themes = std::move(themes);
  }
  ZX_RETURN_IF_ERROR(DecodeTextMember(o, "seoTitle", s.seo_title));
  ZX_RETURN_IF_ERROR(DecodeTextMember(o, "seoDescription", s.seo_description));
  ZX_RETURN_IF_ERROR(DecodeTextMember(o, "seoKeywords", s.seo_keywords));
  ZX_RETURN_IF_ERROR(DecodeTextMember(o, "footerCopyright", s.footer_copyright));
  ZX_RETURN_IF_ERROR(DecodeBoolMember(o, "icpFilingEnabled", s.icp_filing_enabled));
  ZX_RETURN_IF_ERROR(DecodeTextMember(o, "icpFilingNumber", s.icp_filing_number));
  return Ok();
}

}  // namespace

Result<Setting> DecodeSetting(std::string_view value_json) {
  // Whatever makes the value unusable, the error says no more than that.
  const std::string invalid(kInvalidDocument);
  Setting s;
  if (Trim(value_json).empty()) return Fail(invalid);
  auto parsed = ParseJson(value_json);
  // JSON null is accepted and gives the defaults, whereas empty text was refused above.
  if (!parsed || !(parsed->is_object() || parsed->is_null())) return Fail(invalid);
  if (parsed->is_object() && !DecodeSettingMembers(parsed->get_object(), s)) return Fail(invalid);
  Normalise(s);
  return s;
}

bool DataDirFiles::Exists(std::string_view object_key) {
  if (data_dir_.empty() || object_key.empty() || object_key.front() == '/') return false;
  size_t start = 0;
  // Using <= lets a trailing slash show up as a last empty part: for "a/" the second round starts
  // at 2, equal to the size, and refuses the key.
  while (start <= object_key.size()) {
    size_t end = std::min(object_key.find('/', start), object_key.size());
    std::string_view part = object_key.substr(start, end - start);
    // Refusing ".." keeps the key from climbing out of the resources directory, as "a/../../b"
    // would.
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  struct stat st {};
  const auto path = data_dir_ / "resources" / std::string(object_key);
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

Status FuncAdminGate::RequireAdmin(const model::User* user) {
  // A gate without a function refuses everyone instead of letting calls through.
  if (!fn_) return Fail(Unauthorized("请先登录"));
  return fn_(user);
}

Result<int64_t> AssetMaxBytes(std::string_view slot) {
  const SlotInfo* s = FindSlot(Trim(slot));
  if (s == nullptr) return Fail(Invalid("外观资源类型无效"));
  return s->max_bytes;
}

Result<std::string> ValidateUpload(std::string_view slot_in, const asset::UploadPart* file) {
  const std::string slot = Trim(slot_in);
  ZX_ASSIGN_OR_RETURN(int64_t limit, AssetMaxBytes(slot));
  // Can't be null: AssetMaxBytes has just found this same trimmed slot.
  const SlotInfo* s = FindSlot(slot);
  // The limit itself is allowed: a logo of 5242880 bytes passes and one of 5242881 doesn't.
  if (file == nullptr || file->size <= 0 || file->size > limit) {
    return Fail(Invalid(fmt::format("{}大小必须在 {}MB 以内", s->label, limit / kMiB)));
  }
  if (!file->open) return Fail(Invalid("外观资源内容无法读取"));
  auto body = file->open();
  if (!body || !*body) return Fail(Invalid("外观资源内容无法读取"));
  std::string head(512, '\0');
  size_t got = 0;
  bool failed = false;
  // A read may return fewer bytes than asked for, so it is repeated until the buffer is full, the
  // stream ends with 0 or an error comes.
  while (got < head.size()) {
    auto n = (*body)->Read(std::span<char>(head.data() + got, head.size() - got));
    if (!n) {
      failed = true;
      break;
    }
    if (*n == 0) break;
    got += *n;
  }
  (*body)->Close();
  if (failed && got == 0) return Fail(Invalid("外观资源内容无法读取"));
  // Cuts off the unread zero bytes, which would otherwise be sniffed as content.
  head.resize(got);
  std::string mime = detectMIME(slot, head, file->size);
  if (!Accepts(*s, mime)) return Fail(Invalid(std::string(s->label) + "文件类型不受支持"));
  return mime;
}

Result<Service::Read> Service::ReadDocument() {
  if (!ports_.settings) return Fail(std::string(kNotInitialised));
  auto row = ports_.settings->SystemSetting(kSettingKey);
  if (!row) {
    // No row is a normal state: the caller gets default settings and an empty row, which Public
    // shows as "configured": false.
    if (row.error().Is(repository::kErrNotFound)) return Read{};
    return Fail(row.error());
  }
  ZX_ASSIGN_OR_RETURN(Setting setting, DecodeSetting(row->value_json));
  return Read{std::move(setting), std::move(*row)};
}

// A lookup error, an unfit resource and a missing file all come out as false, so Public falls back
// instead of failing. Only "local" resources are looked up on disk; others count as present once
// the row fits.
bool Service::Available(std::string_view slot, const std::string& id) {
  if (!ports_.resources) return false;
  auto r = ports_.resources->Resource(id);
  if (!r || !ValidateResourceType(slot, &*r)) return false;
  if (r->provider != "local") return true;
  return ports_.files && ports_.files->Exists(r->object_key);
}

Result<bj::value> Service::Public() {
  ZX_ASSIGN_OR_RETURN(Read doc, ReadDocument());
  Setting s = std::move(doc.setting);
  for (const SlotInfo& slot : Slots()) {
    std::string& id = s.*slot.id;
    // Clears the id in the local copy only, so a slot whose resource is gone is treated as not
    // configured while the stored setting keeps its value.
    if (!id.empty() && !Available(slot.slot, id)) id.clear();
  }
  // The update time in nanoseconds is the revision, so saving the row with a new time changes the
  // asset addresses and a cached copy under the old one is no longer used.
  const std::string revision =
      doc.row ? Base36(UnixNanos(doc.row->updated_at)) : std::string("builtin");

  AppearanceSkinTheme active = DefaultClassicAppearanceSkin();
  for (const auto& t : s.skin_themes) {
    if (t.id == s.skin_id) {
      active = t;
      break;
    }
  }
  const Clock& clock = ports_.clock != nullptr ? *ports_.clock : RealClock();
  std::string footer = s.footer_copyright.empty()
                           ? fmt::format("© {} {}. 保留所有权利。", LocalYear(clock), s.brand_name)
                           : s.footer_copyright;

  std::string logo_url(kDefaultLogoURL), dark_logo_url(kDefaultLogoURL);
  std::string video_url(kSampleAuthVideoURL), poster_url(kSampleAuthPosterURL);
  bool logo_configured = false, dark_configured = false;
  bool video_configured = false, poster_configured = false;
  // One logo serves for both modes when the other is missing: with only the dark one set, both
  // addresses name "logo-dark"; with only the light one, both name "logo". The logo flag is true
  // in either case, the dark flag only with a dark logo of its own.
  if (!s.logo_resource_id.empty() || !s.dark_logo_resource_id.empty()) {
    logo_configured = true;
    logo_url = AssetURL(s.logo_resource_id.empty() ? "logo-dark" : "logo", revision);
    if (!s.dark_logo_resource_id.empty()) {
      dark_configured = true;
      dark_logo_url = AssetURL("logo-dark", revision);
    } else {
      dark_logo_url = logo_url;
    }
    if (s.logo_resource_id.empty()) logo_url = dark_logo_url;
  }
  if (!s.auth_video_resource_id.empty()) {
    video_configured = true;
    video_url = AssetURL("video", revision);
    // The sample poster never goes with the user's own video.
    if (s.auth_video_poster_resource_id.empty()) poster_url.clear();
  }
  if (!s.auth_video_poster_resource_id.empty()) {
    poster_configured = true;
    poster_url = AssetURL("poster", revision);
  }

  bj::object o;
  o["schemaVersion"] = s.schema_version;
  o["brandName"] = s.brand_name;
  o["brandSlug"] = s.brand_slug;
  o["authHeroTitle"] = s.auth_hero_title;
  o["authHeroDescription"] = s.auth_hero_description;
  o["logoUrl"] = logo_url;
  o["darkLogoUrl"] = dark_logo_url;
  o["logoFrameEnabled"] = s.logo_frame_enabled;
  o["authVideoUrl"] = video_url;
  o["authVideoPosterUrl"] = poster_url;
  o["authVideoAutoplay"] = s.auth_video_autoplay;
  o["skinId"] = s.skin_id;
  o["activeSkin"] = SkinThemeJson(active);
  o["seoTitle"] = s.seo_title.empty() ? s.brand_name : s.seo_title;
  o["seoDescription"] = s.seo_description.empty()
                            ? s.brand_name + "，面向 AI 影视与短剧创作的工作台。"
                            : s.seo_description;
  o["seoKeywords"] = s.seo_keywords;
  o["footerCopyright"] = footer;
  o["icpFilingEnabled"] = s.icp_filing_enabled && !s.icp_filing_number.empty();
  o["icpFilingNumber"] = s.icp_filing_number;
  o["logoConfigured"] = logo_configured;
  o["darkLogoConfigured"] = dark_configured;
  o["authVideoConfigured"] = video_configured;
  o["authVideoPosterConfigured"] = poster_configured;
  o["configured"] = doc.row.has_value();
  o["revision"] = revision;
  // The zero time is written out as such when no row exists.
  o["updatedAt"] = doc.row ? FormatRfc3339(doc.row->updated_at) : "0001-01-01T00:00:00Z";
  return bj::value(std::move(o));
}

std::pair<std::string, std::string> Service::Identity() {
  // A read failure isn't passed on; callers get the built-in name and slug instead.
  auto doc = ReadDocument();
  if (doc && !Trim(doc->setting.brand_name).empty()) {
    return {doc->setting.brand_name, doc->setting.brand_slug};
  }
  return {"Zolvex", "zolvex"};
}

std::set<std::string> Service::ReferencedIDs(const std::vector<std::string>& ids) {
  auto doc = ReadDocument();
  // While the document cannot be read nothing it might name is released.
  if (!doc) return {ids.begin(), ids.end()};
  std::set<std::string> out;
  for (const SlotInfo& slot : Slots()) {
    // With ids {a, b} and a document naming b and c, the result is {b}.
    const std::string& id = doc->setting.*slot.id;
    if (!id.empty() && std::find(ids.begin(), ids.end(), id) != ids.end()) out.insert(id);
  }
  return out;
}

Result<model::Resource> Service::ConfiguredResource(std::string_view slot) {
  ZX_ASSIGN_OR_RETURN(Read doc, ReadDocument());
  const SlotInfo* s = FindSlot(slot);
  if (s == nullptr || (doc.setting.*s->id).empty()) {
    return Fail(NotFound("未配置该外观资源"));
  }
  if (!ports_.resources) return Fail(NotFound("外观资源不存在"));
  auto r = ports_.resources->Resource(doc.setting.*s->id);
  if (!r) {
    if (r.error().Is(repository::kErrNotFound)) return Fail(NotFound("外观资源不存在"));
    return Fail(r.error());
  }
  // Checked on each request, because the row may have changed since the slot was set.
  ZX_RETURN_IF_ERROR(ValidateResourceType(slot, &*r));
  return *r;
}

Result<asset::ResourceStream> Service::OpenAsset(std::string_view slot, std::string_view range,
                                                 const asset::OwnedRangeReader& read) {
  ZX_ASSIGN_OR_RETURN(model::Resource r, ConfiguredResource(slot));
  if (!read) return Fail(std::string(kNotInitialised));
  // Reads as the owner of the resource, not as the visitor. The reader gets a pointer to a local,
  // so it must not keep it after returning.
  return read(r.user_id, &r, range);
}

Result<model::Resource> Service::UploadAsset(const model::User* user, std::string_view slot,
                                             const asset::UploadPart* file,
                                             const Uploader& logo_uploader,
                                             const Uploader& other_uploader) {
  if (!ports_.admin) return Fail(Unauthorized("请先登录"));
  // The gate comes before the content check, so a refused user causes no file read.
  ZX_RETURN_IF_ERROR(ports_.admin->RequireAdmin(user));
  ZX_ASSIGN_OR_RETURN(std::string mime, ValidateUpload(slot, file));
  const std::string name = Trim(slot);
  // ValidateUpload has refused a null file, so the dereference holds. Working on a copy leaves the
  // caller's part unchanged while the sniffed type replaces the declared one.
  asset::UploadPart part = *file;
  part.content_type = mime;
  const bool logo = name == "logo" || name == "logo-dark";
  const Uploader& upload = logo ? logo_uploader : other_uploader;
  if (!upload) return Fail(std::string(kNotInitialised));
  ZX_ASSIGN_OR_RETURN(model::Resource r, upload(user != nullptr ? user->id : "", &part,
                                                name == "video" ? "video" : "image", 0, 0, 0, {}));
  r.public_url.clear();
  return r;
}

// Both adapters keep their own copy of repo. The clock is held as a plain pointer: it must outlive
// the service, and null selects the real clock.
std::shared_ptr<Service> NewRepositoryService(repository::Repository repo,
                                              std::filesystem::path data_dir, const Clock* clock) {
  Ports ports;
  ports.settings = std::make_shared<RepositorySettings>(repo);
  ports.resources = std::make_shared<RepositoryResources>(repo);
  ports.files = std::make_shared<DataDirFiles>(std::move(data_dir));
  ports.admin = std::make_shared<FuncAdminGate>(&admin::RequireAdmin);
  ports.clock = clock;
  return std::make_shared<Service>(std::move(ports));
}

}  // namespace zolvex::appearance
