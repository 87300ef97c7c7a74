// Publishing skills to the skills market and browsing the public skills
// directory: the records of the market sign-in, of publication plans and
// market submissions, and of the directory's answers, with their JSON
// forms. The steps themselves are methods of Service (market_signin.cc,
// publishing.cc, public_directory.cc).
//
// Plain values; the functions are pure and safe from any thread.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/skillhub/records.h"
#include "base/kernel/clock.h"
#include "base/kernel/error.h"

namespace zolvex::skills {

struct SkilldexCache;

// What the page learns about a user's market sign-in. A started sign-in
// carries the user code and where to enter it; otherwise whether the user
// is connected and, while the market still waits, its reason word.
struct MarketAuthStatus {
  bool started = false;
  std::string user_code{};
  std::string verification_url{};
  int64_t expires_in = 0;
  int64_t interval = 0;
  bool connected = false;
  bool pending = false;
  std::string reason{};
  std::string website_url{};
};
boost::json::value ToJson(const MarketAuthStatus& s);

inline constexpr char kTargetNew[] = "new";
inline constexpr char kTargetExisting[] = "existing";

struct PublicationTarget {
  std::string kind{};             // "new" or "existing"
  std::string market_skill_id{};  // only with "existing"
};

// The market's public preview of a submission.
struct PublicationPreview {
  std::string author{};
  std::string submission_id{};
  int64_t revision = 0;
  std::string preview_digest{};
  std::vector<skillhub::ReleaseFile> files{};
  skillhub::Metadata metadata{};
  std::vector<std::string> warnings{};
};

// The market's view of a submission.
struct PublicationDraft {
  std::string review_reason{};
  std::string content_hash{};
  std::string archive_sha256{};
  int64_t archive_bytes = 0;
  std::string submission_id{};
  int64_t revision = 0;
  std::string status{};
  skillhub::Metadata metadata{};
  std::vector<skillhub::ReleaseFile> files{};
  std::string preview_digest{};
  std::vector<std::string> warnings{};
};

// One publication of a library skill version, kept as a private file of
// the user until the market takes it.
struct PublishPlan {
  PublicationTarget target{};
  std::string review_reason{};
  std::optional<skillhub::Release> source{};
  std::string instruction{};
  std::string zadavu_id{};
  std::string id{};
  std::string skill_id{};
  std::string version_id{};
  std::string content_hash{};
  std::string archive_sha256{};
  skillhub::Metadata metadata{};
  std::vector<skillhub::ReleaseFile> files{};
  std::string status{};
  std::string submission_id{};
  int64_t revision = 0;
  std::optional<PublicationPreview> preview{};
  TimePoint created_at{};
};

inline constexpr char kPlanAwaitingUpload[] = "awaiting_upload_confirmation";
inline constexpr char kPlanUploading[] = "uploading";
inline constexpr char kPlanNeedsPreview[] = "needs_preview";
inline constexpr char kPlanAwaitingSubmit[] = "awaiting_submit_confirmation";

boost::json::value ToJson(const PublishPlan& p);
boost::json::value ToJson(const PublicationPreview& p);
Result<PublishPlan> PublishPlanFromJson(const boost::json::value& v);
Result<PublicationPreview> PreviewFromJson(const boost::json::value& v);
Result<PublicationDraft> DraftFromJson(const boost::json::value& v);

// What a caller asks to publish: the market metadata (its "skillId" must
// stay empty) and the target.
struct PublishRequest {
  skillhub::Metadata metadata{};
  PublicationTarget target{};
};

// One entry of the public skills directory.
struct SkilldexEntry {
  std::string source{};    // "owner/repository" on GitHub
  std::string skill_id{};  // the skill's folder in that repository
  std::string name{};
  int64_t installs = 0;
  bool official = false;
};

struct PublicMarketSkill {
  std::string id, source, skill_id, name;
  int64_t installs = 0;
  bool official = false;
  std::string description{};
  std::string source_url{};
};

struct PublicMarketSearchResult {
  std::vector<PublicMarketSkill> items{};
  bool fallback = false;
  std::string notice{};
};
boost::json::value ToJson(const PublicMarketSearchResult& r);

inline constexpr char kPublicDirectoryNotice[] = "无法连接公共技能目录，当前展示内置热门技能快照。";
// The directory's web origin unless the settings name another.
inline constexpr char kDefaultSkilldexOrigin[] = "https://skills.sh";

// A directory cache of its own (the tests'); services without one share
// the process's.
std::shared_ptr<SkilldexCache> NewSkilldexCache();

// The entries shipped with the program, most installed first, after the
// entry filter.
std::vector<SkilldexEntry> SnapshotSkilldexEntries();
// The description meta tag of a directory page, decoded and trimmed; empty
// when the page has none in the expected form.
std::string ExtractMetaDescription(std::string_view page);
// The owner/repository form of a directory source.
bool ValidSkilldexSource(std::string_view source);

}  // namespace zolvex::skills
