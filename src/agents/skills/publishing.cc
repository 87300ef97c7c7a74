// Publication plans and the market steps that carry one through review:
// preparation packs the skill's current version into the plan's archive
// after screening it for private data; upload creates the market
// submission, sends the archive and verifies the market's copy and public
// preview; submit hands the confirmed preview in; the status read follows
// the submission afterwards.
#include <dirent.h>

#include <algorithm>
#include <boost/json.hpp>
#include <regex>
#include <set>

#include "agents/skillhub/client.h"
#include "agents/skillhub/paths.h"
#include "agents/skills/market_files.h"
#include "agents/skills/service.h"
#include "base/kernel/base64.h"
#include "base/kernel/files.h"
#include "base/kernel/json.h"
#include "base/kernel/random.h"
#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "base/kernel/utf8.h"

namespace zolvex::skills {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// The value is 100 * 1024 * 1024 bytes. Preparation refuses only archives larger than this, so one
// of exactly 104857600 bytes still passes, and PublishUpload passes the same number as its read
// limit when it loads the archive back.
constexpr int64_t kMaxSubmissionZip = 104857600;
constexpr char kRequirementsMessage[] =
    "requirements 只接受 zolvex.zadavu、model.image、model.video、model.audio。"
    "纯文字技能请使用空数组 []，其他条件写入 requirementNotes；修正后重新准备投稿。";

Error TargetRefusal(std::string_view message) {
  return MarketAppError(400, "invalid_publication_target", message);
}
Error Conflict(std::string_view message) { return MarketAppError(409, "conflict", message); }
Error Invalid(std::string_view message) { return MarketAppError(400, "invalid_argument", message); }

// Accepts 1 to 80 ASCII letters, digits, underscores or hyphens. With no slash or dot allowed, an
// id that passes can be joined to the plans folder and an extension without naming another folder.
// ResolvePublicationTarget applies the same form to market skill ids.
bool ValidPlanID(std::string_view id) {
  if (id.empty() || id.size() > 80) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// ---- JSON ----

void PutText(bj::object& o, std::string_view key, const std::string& v, bool omit_empty = false) {
  // Leaving out an empty text loses nothing on the way back: Fields::Text does not touch its
  // output when the key is missing, so the record's empty default stands.
  if (omit_empty && v.empty()) return;
  o[key] = v;
}

bj::array FilesJson(const std::vector<skillhub::ReleaseFile>& files) {
  bj::array a;
  for (const auto& f : files) a.push_back(skillhub::ToJson(f));
  return a;
}

bj::array TextsJson(const std::vector<std::string>& texts) {
  bj::array a;
  for (const auto& t : texts) a.push_back(bj::string(t));
  return a;
}

// Reads members of one JSON object and keeps the first error in the caller's err. Readers return
// nothing, so the caller must test err before using what was read. Both the value and err are held
// by pointer or reference and must outlive the reader.
class Fields {
 public:
  Fields(const bj::value& v, std::optional<Error>& err) : err_(err) {
    obj_ = v.if_object();
    // A null value counts as an object without members, so every read leaves its default. Other
    // non-objects, such as a list or a string, record an error.
    if (obj_ == nullptr && !v.is_null()) Refuse("value", "an object");
  }
  const bj::value* Find(std::string_view key) {
    // Once an error is recorded, lookups find nothing. Later reads therefore become no-ops, and
    // the first error is the one reported.
    if (obj_ == nullptr || err_) return nullptr;
    const bj::value* v = obj_->if_contains(key);
    // A member that is present but null is treated as missing, not as a value of the wrong type.
    return v == nullptr || v->is_null() ? nullptr : v;
  }
  void Text(std::string_view key, std::string& out) {
    if (const bj::value* v = Find(key)) {
      if (v->is_string()) {
        out = std::string(v->get_string());
      } else {
        Refuse(key, "a string");
      }
    }
  }
  void Int(std::string_view key, int64_t& out) {
    if (const bj::value* v = Find(key)) {
      if (v->is_int64()) {
        out = v->as_int64();
      } else if (v->is_uint64() && v->as_uint64() <= uint64_t(INT64_MAX)) {
        // Unsigned values are taken only up to INT64_MAX, so the cast cannot wrap;
        // 9223372036854775808 is refused. A double is refused too, even a whole one such as 3.0.
        out = int64_t(v->as_uint64());
      } else {
        Refuse(key, "an integer");
      }
    }
  }
  void Texts(std::string_view key, std::vector<std::string>& out) {
    if (const bj::value* v = Find(key)) {
      if (!v->is_array()) return Refuse(key, "a list");
      for (const bj::value& item : v->get_array()) {
        // Items before the bad one have already been appended to out, so a partly filled list goes
        // together with a recorded error and must be thrown away.
        if (!item.is_string()) return Refuse(key, "a list of strings");
        out.emplace_back(item.get_string());
      }
    }
  }
  void Files(std::string_view key, std::vector<skillhub::ReleaseFile>& out) {
    if (const bj::value* v = Find(key)) {
      if (!v->is_array()) return Refuse(key, "a list");
      for (const bj::value& item : v->get_array()) {
        auto f = skillhub::ReleaseFileFromJson(item);
        if (!f) {
          if (!err_) err_ = f.error();
          return;
        }
        out.push_back(std::move(*f));
      }
    }
  }
  void Metadata(std::string_view key, skillhub::Metadata& out) {
    if (const bj::value* v = Find(key)) {
      auto m = skillhub::MetadataFromJson(*v);
      if (!m) {
        if (!err_) err_ = m.error();
        return;
      }
      out = std::move(*m);
    }
  }
  bool Has(std::string_view key) { return Find(key) != nullptr; }

 private:
  void Refuse(std::string_view key, std::string_view want) {
    if (!err_) {
      err_ = Error::New("publication record: " + std::string(key) + " is not " + std::string(want));
    }
  }
  const bj::object* obj_ = nullptr;
  std::optional<Error>& err_;
};

// Shares err with the caller, so a bad member inside a preview nested in a plan fails the whole
// plan. If err is already set on entry, nothing is read.
void ReadPreview(const bj::value& v, PublicationPreview& p, std::optional<Error>& err) {
  Fields f(v, err);
  f.Text("author", p.author);
  f.Text("submissionId", p.submission_id);
  f.Int("revision", p.revision);
  f.Text("previewDigest", p.preview_digest);
  f.Files("files", p.files);
  f.Metadata("metadata", p.metadata);
  f.Texts("warnings", p.warnings);
}

// ---- files ----

Result<fs::path> PlanPath(const fs::path& user_dir, std::string_view plan_id,
                          std::string_view extension) {
  // The id is checked before it becomes part of a path. A plan's record and its archive share the
  // id and differ only in extension, as in "abc.json" and "abc.zip".
  if (!ValidPlanID(plan_id)) return Fail(Invalid("投稿草稿编号无效"));
  return user_dir / "plans" / (std::string(plan_id) + std::string(extension));
}

// The three kinds a submission route may take, after checking the market's
// id keeps the route below "submissions/".
Result<std::string> SubmissionRoute(std::string_view submission_id, std::string_view tail = {}) {
  // A bad id is reported as a 502 invalid response rather than as a caller's mistake. The tail is
  // appended unchecked, so pass only fixed text: id "s1" with "/preview" gives
  // "submissions/s1/preview".
  if (!skillhub::ValidResourceID(submission_id)) {
    return Fail(
        skillhub::MarketError{502, "invalid_response", skillhub::kMarketUnavailableMessage, ""}
            .ToError());
  }
  return "submissions/" + std::string(submission_id) + std::string(tail);
}

Result<PublicationDraft> ReadDraft(const Context& ctx, const skillhub::Client& client,
                                   std::string_view token, std::string_view submission_id) {
  ZX_ASSIGN_OR_RETURN(std::string route, SubmissionRoute(submission_id));
  bj::value data;
  ZX_RETURN_IF_ERROR(client.JSON(ctx, "GET", route, token, "", nullptr, &data));
  return DraftFromJson(data);
}

Result<PublicationPreview> ReadPreviewFromMarket(const Context& ctx, const skillhub::Client& client,
                                                 std::string_view token,
                                                 std::string_view submission_id) {
  ZX_ASSIGN_OR_RETURN(std::string route, SubmissionRoute(submission_id, "/preview"));
  bj::value data;
  ZX_RETURN_IF_ERROR(client.JSON(ctx, "GET", route, token, "", nullptr, &data));
  return PreviewFromJson(data);
}

// Withdrawn and rejected submissions are not counted here; RefreshPublicationLocked tests for
// those two separately.
bool HandedIn(std::string_view status) {
  return status == "submitted" || status == "in_review" || status == "published";
}

// Compares the lists regardless of order, by path, size and sha256; the MIME type is ignored.
// Market [b, a] matches plan [a, b].
bool SamePublicationFiles(const std::vector<skillhub::ReleaseFile>& market,
                          const std::vector<skillhub::ReleaseFile>& plan) {
  if (market.size() != plan.size()) return false;
  std::set<std::string> paths;
  for (const auto& f : market) {
    // A path listed twice by the market fails the comparison at once, even if both entries are
    // equal.
    if (!paths.insert(f.path).second) return false;
  }
  // Each market entry can satisfy one plan entry only. As the lists are equally long, finding a
  // partner for every plan entry leaves no market entry over.
  std::vector<bool> used(market.size(), false);
  for (const auto& want : plan) {
    bool found = false;
    for (size_t i = 0; i < market.size(); ++i) {
      if (used[i]) continue;
      const auto& got = market[i];
      if (got.path == want.path && got.size == want.size && got.sha256 == want.sha256) {
        used[i] = true;
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

// The refusals of a target, with metadata.skillId set for "existing".
Status ResolvePublicationTarget(std::string_view local_skill_id, skillhub::Metadata& metadata,
                                PublicationTarget& target) {
  // The id must arrive empty because the "existing" branch below fills it in. Metadata that has
  // been through here once is therefore refused a second time unless the id is cleared first, as
  // PublishUpload does on its copy.
  if (!metadata.skill_id.empty()) {
    return Fail(TargetRefusal(
        "metadata.skillId 不能填写本机或市场编号。新技能请选择 publicationTarget=new；"
        "已有市场技能的新版本请选择 existing，并将市场编号填写到 marketSkillId。请重新准备投稿。"));
  }
  // The default is written back through the reference, so the stored plan names its target
  // explicitly. PreparePublicationBundle has by then already refused an empty kind for a skill
  // that came from the market.
  if (target.kind.empty()) target.kind = kTargetNew;
  if (target.kind == kTargetNew) {
    if (!target.market_skill_id.empty()) {
      return Fail(TargetRefusal("新技能不能指定已有市场技能编号；请明确选择投稿目标后重新准备。"));
    }
    return {};
  }
  if (target.kind == kTargetExisting) {
    // Catches a caller who passes the local skill's id in place of the market's. ValidPlanID also
    // refuses an empty id here.
    if (target.market_skill_id == local_skill_id || !ValidPlanID(target.market_skill_id)) {
      return Fail(TargetRefusal(
          "marketSkillId 必须是你在技能市场已发布的技能编号，不能使用本机技能编号；新投稿请选择 "
          "new。"));
    }
    metadata.skill_id = target.market_skill_id;
    return {};
  }
  return Fail(
      TargetRefusal("publicationTarget 只接受 new（新技能）或 existing（已有市场技能的新版本）。"));
}

// The counterpart of DraftFromJson, used when RefreshPublicationLocked merges a validation answer
// into a draft. The keys of the two must stay in step: a field missing here would fall back to its
// default in that round trip unless the answer supplies it.
bj::object DraftJson(const PublicationDraft& d) {
  bj::object o;
  PutText(o, "reviewReason", d.review_reason, true);
  o["contentHash"] = d.content_hash;
  o["archiveSha256"] = d.archive_sha256;
  o["archiveBytes"] = d.archive_bytes;
  o["submissionId"] = d.submission_id;
  o["revision"] = d.revision;
  o["status"] = d.status;
  o["metadata"] = skillhub::ToJson(d.metadata);
  o["files"] = FilesJson(d.files);
  o["previewDigest"] = d.preview_digest;
  o["warnings"] = TextsJson(d.warnings);
  return o;
}

std::string MultipartBoundary() {
  auto hex = RandomHex(16);
  return "zolvex-" + (hex ? *hex : std::string("boundary"));
}

}  // namespace

// ---- records ----

bj::value ToJson(const PublicationPreview& p) {
  bj::object o;
  o["author"] = p.author;
  o["submissionId"] = p.submission_id;
  o["revision"] = p.revision;
  o["previewDigest"] = p.preview_digest;
  o["files"] = FilesJson(p.files);
  o["metadata"] = skillhub::ToJson(p.metadata);
  o["warnings"] = TextsJson(p.warnings);
  return o;
}

// The stored form of a plan, read back by PublishPlanFromJson; a field added to one needs adding
// to the other, or it is lost at the next save and read.
bj::value ToJson(const PublishPlan& p) {
  bj::object o;
  o["publicationTarget"] = p.target.kind;
  PutText(o, "marketSkillId", p.target.market_skill_id, true);
  PutText(o, "reviewReason", p.review_reason, true);
  if (p.source) o["source"] = skillhub::ToJson(*p.source);
  o["instruction"] = p.instruction;
  PutText(o, "zadavuId", p.zadavu_id, true);
  o["planId"] = p.id;
  o["skillId"] = p.skill_id;
  o["versionId"] = p.version_id;
  o["contentHash"] = p.content_hash;
  o["archiveSha256"] = p.archive_sha256;
  o["metadata"] = skillhub::ToJson(p.metadata);
  o["files"] = FilesJson(p.files);
  o["status"] = p.status;
  PutText(o, "submissionId", p.submission_id, true);
  // Zero stands for a revision not yet known and is left out; reading the record back gives zero
  // again.
  if (p.revision != 0) o["revision"] = p.revision;
  if (p.preview) o["preview"] = ToJson(*p.preview);
  o["createdAt"] = FormatRfc3339(p.created_at);
  return o;
}

// Missing members keep their defaults, while a member of the wrong type fails the whole record.
// Only the source release returns its error directly; the other members report through err.
Result<PublishPlan> PublishPlanFromJson(const bj::value& v) {
  std::optional<Error> err;
  PublishPlan p;
  Fields f(v, err);
  f.Text("publicationTarget", p.target.kind);
  f.Text("marketSkillId", p.target.market_skill_id);
  f.Text("reviewReason", p.review_reason);
  if (const bj::value* source = f.Find("source")) {
    auto release = skillhub::ReleaseFromJson(*source);
    if (!release) return Fail(release.error());
    p.source = std::move(*release);
  }
  f.Text("instruction", p.instruction);
  f.Text("zadavuId", p.zadavu_id);
  f.Text("planId", p.id);
  f.Text("skillId", p.skill_id);
  f.Text("versionId", p.version_id);
  f.Text("contentHash", p.content_hash);
  f.Text("archiveSha256", p.archive_sha256);
  f.Metadata("metadata", p.metadata);
  f.Files("files", p.files);
  f.Text("status", p.status);
  f.Text("submissionId", p.submission_id);
  f.Int("revision", p.revision);
  // Without this member the plan has no preview at all, which is different from an empty one:
  // PublishSubmit refuses a plan whose preview is unset.
  if (const bj::value* preview = f.Find("preview")) {
    PublicationPreview pv;
    ReadPreview(*preview, pv, err);
    p.preview = std::move(pv);
  }
  std::string created;
  f.Text("createdAt", created);
  // Recorded errors are returned before the time is parsed, so a createdAt of the wrong type is
  // reported as such and not as an unreadable time.
  if (err) return Fail(*err);
  ZX_ASSIGN_OR_RETURN(p.created_at, ParseRfc3339(created));
  return p;
}

Result<PublicationPreview> PreviewFromJson(const bj::value& v) {
  std::optional<Error> err;
  PublicationPreview p;
  ReadPreview(v, p, err);
  if (err) return Fail(*err);
  return p;
}

// Absent members are not errors. A draft answered without contentHash gets an empty hash, which
// PublishUpload takes to mean that there is no uploaded content to compare yet.
Result<PublicationDraft> DraftFromJson(const bj::value& v) {
  std::optional<Error> err;
  PublicationDraft d;
  Fields f(v, err);
  f.Text("reviewReason", d.review_reason);
  f.Text("contentHash", d.content_hash);
  f.Text("archiveSha256", d.archive_sha256);
  f.Int("archiveBytes", d.archive_bytes);
  f.Text("submissionId", d.submission_id);
  f.Int("revision", d.revision);
  f.Text("status", d.status);
  f.Metadata("metadata", d.metadata);
  f.Files("files", d.files);
  f.Text("previewDigest", d.preview_digest);
  f.Texts("warnings", d.warnings);
  if (err) return Fail(*err);
  return d;
}

// ---- preparation ----

Status Service::SavePlan(std::string_view user_id, const PublishPlan& plan) const {
  // Writes the complete plan under its id, so a caller must pass the full record and not just the
  // changed fields.
  ZX_ASSIGN_OR_RETURN(fs::path path, PlanPath(MarketUserDir(user_id), plan.id, ".json"));
  return WriteMarketJSON(path, ToJson(plan));
}

// Builds a new plan under a new id each time and never alters an earlier one. It must not take the
// market lock itself: PublishReprepare calls it with that lock held, and std::mutex is not
// recursive. Files are written only at the end, so a refusal along the way leaves no plan behind.
Result<PublishPlan> Service::PreparePublicationBundle(std::string_view user_id,
                                                      std::string_view skill_id,
                                                      std::string_view zadavu_id,
                                                      const Bundle& bundle,
                                                      const PublishRequest& request) {
  ZX_ASSIGN_OR_RETURN(std::optional<skillhub::Release> release,
                      MarketReleaseMetadata(bundle.market_release_json));
  // A skill that came from the market has no default target; the caller must say whether this is a
  // new skill or a new version of an existing one.
  if (release && request.target.kind.empty()) {
    return Fail(TargetRefusal(
        "这份技能来自市场，请明确选择发布新技能，或为你本人已发布的市场技能更新版本。"));
  }
  // Resolving the target and filling in defaults change these values, so both work on copies and
  // leave the caller's request as it was.
  skillhub::Metadata metadata = request.metadata;
  PublicationTarget target = request.target;
  ZX_RETURN_IF_ERROR(ResolvePublicationTarget(skill_id, metadata, target));

  FileMap kept;
  std::vector<skillhub::ReleaseFile> files;
  for (const BundleFile& file : bundle.files) {
    ZX_ASSIGN_OR_RETURN(std::string content, Base64DecodePadded(file.content_base64));
    // Path and content are both screened, and one refused file ends the whole preparation; files
    // are not silently dropped from the archive.
    if (!skillhub::DataFilePath(file.path) || skillhub::ContainsPrivateData(content)) {
      return Fail(Invalid("请移除私有配置或密钥后再投稿"));
    }
    // Digest and size describe the decoded bytes, not the Base64 text: "aGk=" is recorded with
    // size 2, for "hi". The entry has to be built before the content is moved into the map below.
    files.push_back({.path = file.path,
                     .sha256 = skillhub::Digest(content),
                     .size = static_cast<int64_t>(content.size()),
                     .mime_type = file.mime_type});
    kept[file.path] = std::move(content);
  }
  ZX_ASSIGN_OR_RETURN(std::string zip, EncodeSkillArchive(kept));
  if (static_cast<int64_t>(zip.size()) > kMaxSubmissionZip) {
    return Fail(Invalid("投稿包超过100MiB"));
  }

  // Values are chosen in a fixed order: the caller's first, then the bundle's for name,
  // description and version label. The market release fills only the other gaps, so its name never
  // replaces the bundle's.
  if (metadata.name.empty()) metadata.name = bundle.name;
  if (metadata.description.empty()) metadata.description = bundle.description;
  if (metadata.version_label.empty()) metadata.version_label = bundle.version;
  if (release) {
    if (metadata.license.empty()) metadata.license = release->license;
    if (metadata.source_url.empty()) {
      // The release's own source address wins. Without one, the address points at the release's
      // page: skill "a1" with release "r2" gives the website followed by "/skills/a1?release=r2".
      metadata.source_url = !release->source_url.empty()
                                ? release->source_url
                                : std::string(kProductWebsiteURL) + "/skills/" + release->skill_id +
                                      "?release=" + release->release_id;
    }
    // Unset and empty differ here. A caller who passes an empty list keeps it, and only an unset
    // one inherits the release's requirements.
    if (!metadata.requirements) metadata.requirements = release->requirements;
    if (metadata.requirement_notes.empty()) {
      metadata.requirement_notes = release->requirement_notes;
    }
    if (metadata.min_client_version.empty()) {
      metadata.min_client_version = release->min_client_version;
    }
  }
  // Tested after the release's licence had its chance to fill in. A licence of only spaces is not
  // empty, so it is not replaced above, and is then refused here.
  if (TrimSpace(metadata.license).empty()) return Fail(Invalid("请为投稿选择许可证"));
  // Makes the optional hold an empty list, so that the loop below can dereference it and the
  // stored plan states that there are no requirements.
  if (!metadata.requirements) metadata.requirements.emplace();
  for (const std::string& word : *metadata.requirements) {
    const auto& known = KnownMarketCapabilities();
    // Words must match a known capability exactly, and a single unknown one refuses the plan.
    if (std::find(known.begin(), known.end(), word) == known.end()) {
      return Fail(MarketAppError(400, "invalid_skill_requirements", kRequirementsMessage));
    }
  }
  if (!metadata.showcase) metadata.showcase.emplace();
  // Gives the plan a fixed file order by path, whatever order the bundle had.
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.path < b.path; });

  PublishPlan plan;
  plan.target = target;
  plan.source = release;
  if (auto it = kept.find("SKILL.md"); it != kept.end()) plan.instruction = it->second;
  plan.zadavu_id = std::string(zadavu_id);
  plan.id = NewID();
  plan.skill_id = std::string(skill_id);
  plan.version_id = bundle.version_id;
  plan.content_hash = bundle.content_hash;
  // This digest identifies the packed archive from here on: PublishUpload demands it from the
  // caller and compares it with the file on disk before sending.
  plan.archive_sha256 = skillhub::Digest(zip);
  plan.metadata = std::move(metadata);
  plan.files = std::move(files);
  plan.status = kPlanAwaitingUpload;
  plan.created_at = MarketClock().Now();

  const fs::path user_dir = MarketUserDir(user_id);
  ZX_RETURN_IF_ERROR(MakeMarketDirs(user_dir / "plans"));
  ZX_ASSIGN_OR_RETURN(fs::path zip_path, PlanPath(user_dir, plan.id, ".zip"));
  // The archive is written before the record, so a saved record does not precede its archive. If
  // saving the record then fails, the archive stays without one, and PublishPlans does not list it
  // because it looks only at .json files. Mode 0600 limits the file to its owner.
  ZX_RETURN_IF_ERROR(WriteFileAtomic(zip_path, zip, {.mode = 0600, .sync = true}));
  ZX_RETURN_IF_ERROR(SavePlan(user_id, plan));
  return plan;
}

Result<PublishPlan> Service::PublishPrepareInZadavu(std::string_view user_id,
                                                    std::string_view skill_id,
                                                    std::string_view zadavu_id,
                                                    const PublishRequest& request) {
  ZX_ASSIGN_OR_RETURN(Bundle bundle, SkillPackageBundle(user_id, skill_id));
  // Passes on the id the bundle carries rather than the argument, so that is the id stored in the
  // plan and used again by PublishReprepare.
  return PreparePublicationBundle(user_id, bundle.skill_id, zadavu_id, bundle, request);
}

Result<PublishPlan> Service::PublishPrepare(std::string_view user_id, std::string_view skill_id,
                                            const PublishRequest& request) {
  return PublishPrepareInZadavu(user_id, skill_id, "", request);
}

// Makes a fresh plan from the same skill version with changed metadata or target. The earlier plan
// stays on disk under its own id, so callers must continue with the id returned.
Result<PublishPlan> Service::PublishReprepare(std::string_view user_id, std::string_view plan_id,
                                              const PublishRequest& request) {
  std::unique_lock<std::mutex> held = LockMarket(user_id);
  ZX_ASSIGN_OR_RETURN(PublishPlan plan, ReadPublishPlan(user_id, plan_id));
  // Once a submission exists its content belongs to the market side as well, so only a plan that
  // has never started uploading may be prepared again.
  if (!plan.submission_id.empty() || plan.status != kPlanAwaitingUpload) {
    return Fail(Conflict("这份稿件已有上传记录，请刷新状态并在官网修改"));
  }
  ZX_ASSIGN_OR_RETURN(Bundle bundle, SkillPackageBundle(user_id, plan.skill_id));
  // The bundle is read anew and must still be what the earlier plan was made from; a difference in
  // either version or content hash is a conflict.
  if (bundle.version_id != plan.version_id || bundle.content_hash != plan.content_hash) {
    return Fail(Conflict("本机技能已更新，原稿仍保留；请检查当前文件后重新准备投稿"));
  }
  return PreparePublicationBundle(user_id, plan.skill_id, plan.zadavu_id, bundle, request);
}

// Takes no lock; the methods here that call it already hold the market lock. A missing, unreadable
// or malformed record gives the same "does not exist" refusal, so the underlying cause does not
// reach the caller.
Result<PublishPlan> Service::ReadPublishPlan(std::string_view user_id,
                                             std::string_view plan_id) const {
  ZX_ASSIGN_OR_RETURN(fs::path path, PlanPath(MarketUserDir(user_id), plan_id, ".json"));
  auto value = ReadMarketJSON(path);
  if (!value) return Fail(Invalid("投稿草稿不存在"));
  auto plan = PublishPlanFromJson(*value);
  if (!plan) return Fail(Invalid("投稿草稿不存在"));
  return std::move(*plan);
}

// Returns plans newest first. Unlike ReadPublishPlan it passes on the real error, and one
// unreadable record fails the entire list.
Result<std::vector<PublishPlan>> Service::PublishPlans(std::string_view user_id) const {
  std::unique_lock<std::mutex> held = LockMarket(user_id);
  const fs::path dir = MarketUserDir(user_id) / "plans";
  std::vector<PublishPlan> plans;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // The folder is created by the first preparation, so its absence simply means an empty list.
    if (ec == std::errc::no_such_file_or_directory) return plans;
    return Fail(Error::New("read plans folder: " + ec.message()));
  }
  std::vector<fs::path> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Skips the archives stored beside the records. The length test also passes over a file named
    // just ".json", which has no id.
    if (name.size() > 5 && name.ends_with(".json")) names.push_back(it->path());
  }
  std::sort(names.begin(), names.end());
  for (const fs::path& path : names) {
    ZX_ASSIGN_OR_RETURN(bj::value v, ReadMarketJSON(path));
    ZX_ASSIGN_OR_RETURN(PublishPlan plan, PublishPlanFromJson(v));
    plans.push_back(std::move(plan));
  }
  // The paths were sorted beforehand and this sort is stable, so plans with equal times keep path
  // order and the result does not depend on the directory's own order.
  std::stable_sort(plans.begin(), plans.end(),
                   [](const auto& a, const auto& b) { return a.created_at > b.created_at; });
  return plans;
}

// ---- market steps ----

Result<PublishPlan> Service::RefreshPublicationLocked(const Context& ctx, std::string_view user_id,
                                                      const skillhub::Client& client,
                                                      std::string_view token, PublishPlan plan) {
  // The caller must hold the user's market lock and pass a plan with a submission id. The draft is
  // read, validated and previewed, then the market's archive is downloaded and checked against
  // both before the plan may await submission.
  ZX_ASSIGN_OR_RETURN(PublicationDraft draft, ReadDraft(ctx, client, token, plan.submission_id));
  plan.review_reason = draft.review_reason;
  plan.preview.reset();
  plan.revision = draft.revision;
  plan.metadata = draft.metadata;
  plan.files = draft.files;
  plan.instruction.clear();
  plan.status = kPlanNeedsPreview;
  // Saved before the remaining market calls, with the preview gone. If one of them fails,
  // PublishSubmit refuses the stored plan, while PublishUpload sees the needs-preview status and
  // comes back here instead of uploading again.
  ZX_RETURN_IF_ERROR(SavePlan(user_id, plan));
  // These statuses leave nothing to confirm, so the plan takes the market's word and returns
  // without validation and without a preview.
  if (HandedIn(draft.status) || draft.status == "withdrawn" || draft.status == "rejected") {
    plan.status = draft.status;
    ZX_RETURN_IF_ERROR(SavePlan(user_id, plan));
    return plan;
  }

  ZX_ASSIGN_OR_RETURN(std::string validate, SubmissionRoute(plan.submission_id, "/validate"));
  bj::value body = bj::object{{"revision", draft.revision}};
  bj::value validated;
  ZX_RETURN_IF_ERROR(client.JSON(ctx, "POST", validate, token, "", &body, &validated));
  if (const bj::object* o = validated.if_object()) {
    // Members the validation answers with replace the ones read before.
    bj::object merged = DraftJson(draft);
    // An answer of only {"revision": 4} changes the revision and keeps the hashes and files read
    // earlier. A member answered as null goes back to its default, because Fields treats null as
    // missing.
    for (const auto& kv : *o) merged[kv.key()] = kv.value();
    ZX_ASSIGN_OR_RETURN(draft, DraftFromJson(merged));
  }
  ZX_ASSIGN_OR_RETURN(PublicationPreview preview,
                      ReadPreviewFromMarket(ctx, client, token, plan.submission_id));
  ZX_ASSIGN_OR_RETURN(std::string archive_route, SubmissionRoute(plan.submission_id, "/archive"));
  ZX_ASSIGN_OR_RETURN(std::string archive, client.ArchiveWithToken(ctx, archive_route, token));
  // Ties the downloaded bytes to the digest and size in the draft, so a file replaced between the
  // two reads is noticed.
  if (skillhub::Digest(archive) != draft.archive_sha256 ||
      static_cast<int64_t>(archive.size()) != draft.archive_bytes) {
    return Fail(Conflict("稿件文件已变化，请重新读取预览"));
  }
  ZX_ASSIGN_OR_RETURN(SkillArchive package, ArchiveFromZip(archive, ""));
  // The unpacked content must have the draft's hash, and the preview must be of the same revision
  // and list as many files as the archive holds.
  if (package.content_hash != draft.content_hash || package.files.size() != preview.files.size() ||
      preview.revision != draft.revision) {
    return Fail(Conflict("稿件预览已变化，请重新读取"));
  }
  std::set<std::string> seen;
  for (const auto& f : preview.files) {
    auto it = package.files.find(f.path);
    // Equal counts alone would let a preview [a, a] pass for an archive {a, b}; the set refuses
    // the second a. With counts equal and paths unique, every archived file is covered by the
    // preview.
    if (it == package.files.end() || !seen.insert(f.path).second ||
        static_cast<int64_t>(it->second.size()) != f.size ||
        skillhub::Digest(it->second) != f.sha256) {
      return Fail(Conflict("稿件预览与文件不一致"));
    }
  }
  plan.metadata = preview.metadata;
  plan.files = preview.files;
  plan.revision = preview.revision;
  auto skill_md = package.files.find("SKILL.md");
  // The text shown for confirmation comes from the archive the market returned, not from the local
  // copy.
  plan.instruction = skill_md != package.files.end() ? skill_md->second : std::string();
  // Moved last, since the metadata, files and revision above are copied out of it.
  plan.preview = std::move(preview);
  plan.status = kPlanAwaitingSubmit;
  ZX_RETURN_IF_ERROR(SavePlan(user_id, plan));
  return plan;
}

// Can be called again after a failure: the saved submission id, the status and the market's draft
// decide whether to create, to upload or just to refresh. The market lock is held throughout,
// network calls included.
Result<PublishPlan> Service::PublishUpload(const Context& ctx, std::string_view user_id,
                                           std::string_view plan_id,
                                           std::string_view archive_sha256) {
  std::unique_lock<std::mutex> held = LockMarket(user_id);
  ZX_ASSIGN_OR_RETURN(PublishPlan plan, ReadPublishPlan(user_id, plan_id));
  // The caller must repeat the digest of the archive it agreed to send, and this is checked before
  // anything goes to the market.
  if (archive_sha256 != plan.archive_sha256) {
    return Fail(Conflict("待上传文件已变化，请重新确认"));
  }
  if (plan.status == "submitted") return plan;
  if (!CheckMarketRequirements(plan.metadata.requirements)) {
    return Fail(MarketAppError(400, "invalid_skill_requirements", kRequirementsMessage));
  }
  if (plan.submission_id.empty()) {
    skillhub::Metadata metadata = plan.metadata;
    PublicationTarget target = plan.target;
    if (target.kind == kTargetExisting && metadata.skill_id == target.market_skill_id) {
      // Preparation stored the target's id in the metadata, which ResolvePublicationTarget would
      // refuse. With target "m7", a stored "m7" is cleared and set again; a stored "x1" is left in
      // place and refused. Only the copies change.
      metadata.skill_id.clear();
    }
    ZX_RETURN_IF_ERROR(ResolvePublicationTarget(plan.skill_id, metadata, target));
  }
  ZX_ASSIGN_OR_RETURN(skillhub::Client client, MarketClient());
  ZX_ASSIGN_OR_RETURN(std::string token, MarketToken(user_id, client));

  if (plan.submission_id.empty()) {
    bj::value body = skillhub::ToJson(plan.metadata);
    bj::value data;
    // The text built from the plan id is the same on each attempt to create this plan's
    // submission.
    ZX_RETURN_IF_ERROR(
        client.JSON(ctx, "POST", "submissions", token, plan.id + "-create", &body, &data));
    ZX_ASSIGN_OR_RETURN(PublicationDraft created, DraftFromJson(data));
    // The new id is checked before it is stored, because every later route for this plan is built
    // from it.
    ZX_RETURN_IF_ERROR(SubmissionRoute(created.submission_id));
    plan.submission_id = created.submission_id;
    plan.revision = created.revision;
    plan.status = kPlanUploading;
    // Saved at once so that a failure further down does not lead to a second submission: the next
    // call finds the id and skips creation.
    ZX_RETURN_IF_ERROR(SavePlan(user_id, plan));
  }
  ZX_ASSIGN_OR_RETURN(PublicationDraft draft, ReadDraft(ctx, client, token, plan.submission_id));
  plan.revision = draft.revision;
  // An empty hash means there is nothing to compare yet. Otherwise the hash and the file list must
  // both match what the caller confirmed.
  if (!draft.content_hash.empty() &&
      (draft.content_hash != plan.content_hash || !SamePublicationFiles(draft.files, plan.files))) {
    return Fail(Conflict("服务器草稿与确认上传的文件不同，请检查并刷新公开预览"));
  }
  // The market already has the content, or the plan is past uploading. If an earlier upload
  // arrived but its answer was lost, the retry ends up here and does not send the archive twice.
  if (plan.preview || plan.status == kPlanNeedsPreview ||
      (!draft.files.empty() && !draft.content_hash.empty())) {
    return RefreshPublicationLocked(ctx, user_id, client, token, std::move(plan));
  }
  if (HandedIn(draft.status)) {
    plan.status = draft.status;
    (void)SavePlan(user_id, plan);
    return plan;
  }
  ZX_ASSIGN_OR_RETURN(fs::path zip_path, PlanPath(MarketUserDir(user_id), plan.id, ".zip"));
  ZX_ASSIGN_OR_RETURN(std::string zip, ReadFileLimited(zip_path, kMaxSubmissionZip));
  // The archive is read from disk again, so its digest is checked once more right before sending.
  if (skillhub::Digest(zip) != archive_sha256) return Fail(Conflict("待上传文件校验失败"));

  const std::string boundary = MultipartBoundary();
  std::string form;
  form.reserve(zip.size() + 512);
  // Two parts, the file and the revision. The line break before each later boundary belongs to the
  // boundary, so the archive's bytes are unchanged, and the final "--" closes the form. The
  // boundary must be the one named in the request's content type.
  form += "--" + boundary + "\r\n";
  form += "Content-Disposition: form-data; name=\"file\"; filename=\"skill.zip\"\r\n";
  form += "Content-Type: application/zip\r\n\r\n";
  form += zip;
  form += "\r\n--" + boundary + "\r\n";
  form += "Content-Disposition: form-data; name=\"revision\"\r\n\r\n";
  form += std::to_string(plan.revision);
  form += "\r\n--" + boundary + "--\r\n";
  ZX_ASSIGN_OR_RETURN(std::string upload, SubmissionRoute(plan.submission_id, "/uploads"));
  ZX_ASSIGN_OR_RETURN(
      skillhub::MarketResponse response,
      client.Request(ctx, "POST", upload, token, "multipart/form-data; boundary=" + boundary, "",
                     std::move(form)));
  bj::value data;
  ZX_RETURN_IF_ERROR(client.Decode(response, &data));
  // Parsed only to confirm that the answer is a well-formed draft; the values are dropped because
  // the refresh reads the draft again.
  ZX_RETURN_IF_ERROR(DraftFromJson(data));
  return RefreshPublicationLocked(ctx, user_id, client, token, std::move(plan));
}

Result<PublishPlan> Service::RefreshPublication(const Context& ctx, std::string_view user_id,
                                                std::string_view plan_id) {
  std::unique_lock<std::mutex> held = LockMarket(user_id);
  ZX_ASSIGN_OR_RETURN(PublishPlan plan, ReadPublishPlan(user_id, plan_id));
  // Refreshing works on a submission, so a plan that has never been uploaded is refused before any
  // market call.
  if (plan.submission_id.empty()) return Fail(Invalid("请先确认上传文件"));
  ZX_ASSIGN_OR_RETURN(skillhub::Client client, MarketClient());
  ZX_ASSIGN_OR_RETURN(std::string token, MarketToken(user_id, client));
  return RefreshPublicationLocked(ctx, user_id, client, token, std::move(plan));
}

// Compares what the caller confirmed twice, with the stored preview and then with the market's
// current one. The first catches a caller holding an old preview, the second a change at the
// market since it was stored.
Result<PublishPlan> Service::PublishSubmit(const Context& ctx, std::string_view user_id,
                                           std::string_view plan_id, int64_t revision,
                                           std::string_view preview_digest) {
  std::unique_lock<std::mutex> held = LockMarket(user_id);
  ZX_ASSIGN_OR_RETURN(PublishPlan plan, ReadPublishPlan(user_id, plan_id));
  // The unset case is tested first, which keeps the dereferences after it valid and refuses a plan
  // that still needs its preview.
  if (!plan.preview || plan.preview->revision != revision ||
      plan.preview->preview_digest != preview_digest) {
    return Fail(Conflict("预览已变化，请重新确认公开内容"));
  }
  ZX_ASSIGN_OR_RETURN(skillhub::Client client, MarketClient());
  ZX_ASSIGN_OR_RETURN(std::string token, MarketToken(user_id, client));
  ZX_ASSIGN_OR_RETURN(PublicationPreview current,
                      ReadPreviewFromMarket(ctx, client, token, plan.submission_id));
  if (current.revision != revision || current.preview_digest != preview_digest) {
    return Fail(Conflict("服务器预览已变化，请重新确认公开内容"));
  }
  ZX_ASSIGN_OR_RETURN(std::string route, SubmissionRoute(plan.submission_id, "/submit"));
  bj::value body = bj::object{{"revision", revision}, {"previewDigest", preview_digest}};
  bj::value data;
  ZX_RETURN_IF_ERROR(client.JSON(ctx, "POST", route, token,
                                 plan.id + "-submit-" + std::string(preview_digest), &body, &data));
  ZX_ASSIGN_OR_RETURN(PublicationDraft submitted, DraftFromJson(data));
  plan.status = submitted.status;
  plan.revision = submitted.revision;
  ZX_RETURN_IF_ERROR(SavePlan(user_id, plan));
  return plan;
}

Result<PublishPlan> Service::PublicationStatus(const Context& ctx, std::string_view user_id,
                                               std::string_view plan_id) {
  std::unique_lock<std::mutex> held = LockMarket(user_id);
  ZX_ASSIGN_OR_RETURN(PublishPlan plan, ReadPublishPlan(user_id, plan_id));
  // Nothing has been created at the market yet, so the stored plan is the whole answer and no
  // sign-in is needed.
  if (plan.submission_id.empty()) return plan;
  ZX_ASSIGN_OR_RETURN(skillhub::Client client, MarketClient());
  ZX_ASSIGN_OR_RETURN(std::string token, MarketToken(user_id, client));
  ZX_ASSIGN_OR_RETURN(PublicationDraft draft, ReadDraft(ctx, client, token, plan.submission_id));
  // While the submission is still open, the market's word does not replace the plan's own status,
  // which records the step the user has to confirm next.
  if (draft.status == "draft" || draft.status == "ready_to_submit") {
    // A preview of revision 3 is void once the market is at revision 4, so the plan goes back to
    // needing one and takes over the draft's data. With equal revisions, or without a preview,
    // nothing is saved.
    if (plan.preview && plan.preview->revision != draft.revision) {
      plan.preview.reset();
      plan.instruction.clear();
      plan.metadata = draft.metadata;
      plan.files = draft.files;
      plan.revision = draft.revision;
      plan.status = kPlanNeedsPreview;
      ZX_RETURN_IF_ERROR(SavePlan(user_id, plan));
    }
    return plan;
  }
  // For any other status the market's word is stored as it came, and the preview is kept.
  plan.status = draft.status;
  plan.revision = draft.revision;
  ZX_RETURN_IF_ERROR(SavePlan(user_id, plan));
  return plan;
}

// Returns the market's list as JSON text without reading it into drafts. It touches no stored plan
// and takes no lock.
Result<std::string> Service::MarketSubmissions(const Context& ctx, std::string_view user_id) {
  ZX_ASSIGN_OR_RETURN(skillhub::Client client, MarketClient());
  ZX_ASSIGN_OR_RETURN(std::string token, MarketToken(user_id, client));
  bj::value data;
  ZX_RETURN_IF_ERROR(client.JSON(ctx, "GET", "submissions", token, "", nullptr, &data));
  return WriteJson(data);
}

}  // namespace zolvex::skills
