/*
 * Drives the publishing flow of the skill service against an in-process HTTP market and checks the
 * replies, the files on disk and the number of requests sent. SubmissionMarket plays the remote
 * side: its tunable fields decide how sign-in, upload and preview answer, and it keeps submissions
 * in memory. PublishingTest points the service at that market and at a clock the tests move by
 * hand. A full run goes sign-in, prepare, upload, submit; preparing needs no sign-in, while
 * uploading does. Tests change the market's fields under its mutex and compare failures as one
 * line of text made by PublishOutcome.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <limits>

#include "agents/skillhub/market_test_support.h"
#include "agents/skillhub/paths.h"
#include "agents/skills/skills_test_support.h"
#include "base/kernel/environment_names.h"
#include "base/kernel/json.h"
#include "base/kernel/time_text.h"

namespace zolvex::skills {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using testing::FakeRequest;
using testing::FakeResponse;

// The market hands this out on a granted poll and then demands it as the bearer value. The sign-in
// test searches the stored file for a middle part of it, so that part must stay in the text if the
// value changes.
constexpr char kToken[] = "zvxskh_secret-token-123";

// Flattens a result into one string so a test can compare status, reason and message together, for
// example "409 conflict ...". It also serves as the failure text of ASSERT_TRUE, where a success
// prints "accepted".
template <class T>
std::string PublishOutcome(const Result<T>& r) {
  if (r) return "accepted";
  // A market error is looked for before an AppError, so an error in which both can be found is
  // reported with the market's status and reason. An error that holds neither falls through to its
  // plain text.
  if (const skillhub::MarketError* m = skillhub::FindMarketError(r.error())) {
    return std::to_string(m->status) + " " + m->reason + " " + m->message;
  }
  if (const AppError* app = FindAppError(r.error())) {
    return std::to_string(app->status) + " " + app->reason + " " + app->message;
  }
  return r.error().Text();
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The parts of a multipart/form-data body by field name: {file name, bytes}.
std::map<std::string, std::pair<std::string, std::string>> ParseMultipart(
    const std::string& content_type, const std::string& body) {
  // Returns an empty map for another content type or a missing boundary; a body cut short yields
  // the parts read so far. Serve then notices the absent fields and answers 400.
  std::map<std::string, std::pair<std::string, std::string>> parts;
  const std::string key = "boundary=";
  size_t at = content_type.find(key);
  if (!content_type.starts_with("multipart/form-data") || at == std::string::npos) return parts;
  // Takes the rest of the header as the boundary, so the boundary must be the last parameter and
  // stand without quotes. Delimiter lines in the body carry two more dashes in front of it.
  const std::string delim = "--" + content_type.substr(at + key.size());
  size_t pos = body.find(delim);
  while (pos != std::string::npos) {
    pos += delim.size();
    // Two dashes right after a delimiter mark the closing one, so the loop ends here. After an
    // ordinary delimiter the next two bytes are the line end skipped below.
    if (body.compare(pos, 2, "--") == 0) break;
    pos += 2;  // CRLF
    size_t head_end = body.find("\r\n\r\n", pos);
    // Searching for the line break together with the delimiter keeps that break out of the
    // content. If head_end is npos this search also gives npos, so both can be tested together on
    // the next line before either is used in arithmetic.
    size_t next = body.find("\r\n" + delim, head_end);
    if (head_end == std::string::npos || next == std::string::npos) break;
    std::string head = body.substr(pos, head_end - pos);
    // The 4 is the length of the blank-line separator "\r\n\r\n", so the content starts right
    // behind it and may itself hold any bytes, as a zip does.
    std::string content = body.substr(head_end + 4, next - head_end - 4);
    auto attr = [&](const std::string& name) {
      // Finds the first match, and the text filename=" also contains name=". The field name must
      // therefore stand before the file name in the part's head. An attribute that is absent gives
      // an empty string, as for the revision field without a file name.
      size_t a = head.find(name + "=\"");
      if (a == std::string::npos) return std::string();
      a += name.size() + 2;
      return head.substr(a, head.find('"', a) - a);
    };
    parts[attr("name")] = {attr("filename"), content};
    // Steps over the line break only, leaving pos on the delimiter itself, which is where the top
    // of the loop expects it.
    pos = next + 2;
  }
  return parts;
}

// The skills market's sign-in and submission endpoints on loopback. The
// device code is granted after `pending` polls answered
// "authorization_pending" and one "slow_down"; submissions hold what was
// uploaded and answer validate, preview, archive and submit from it.
class SubmissionMarket {
 public:
  // Ends in a slash, unlike BaseURL, so that cutting it off a request path leaves a bare route
  // such as "submissions/sub-1".
  static constexpr char kBase[] = "/api/zolvex/skillhub/v1/";

  SubmissionMarket() {
    // The handler captures this, so the market must stay at one address while the server runs.
    server_.SetDefault([this](const FakeRequest& r) { return Serve(r); });
  }
  std::string BaseURL() const { return server_.URL("/api/zolvex/skillhub/v1"); }
  size_t RequestCount() const { return server_.RequestCount(); }
  std::vector<FakeRequest> Requests() const { return server_.Requests(); }
  // Compares the whole path, not a prefix: counting POST "submissions" finds creations and leaves
  // out "submissions/sub-1/uploads".
  size_t CountOf(std::string_view method, std::string_view sub) const {
    size_t n = 0;
    for (const auto& r : server_.Requests()) {
      n += r.method == method && r.path == std::string(kBase) + std::string(sub);
    }
    return n;
  }

  // Guards the fields below and the stored submissions. Serve takes it for requests under kBase,
  // so a test has to release it before calling the service; holding it would block the reply the
  // service waits for. That is why the tests lock inside small scopes.
  std::mutex mu;
  // Counts down one step per poll: above zero answers "authorization_pending", zero answers
  // "slow_down", below zero grants. The default 1 gives pending, slow_down, granted on polls one
  // to three; -1 grants at once and stays there for later sign-ins.
  int pending = 1;
  // Sent as given in the token reply. A test sets 0 to get a reply whose lifetime the service does
  // not accept.
  int64_t token_expires_in = 3600;
  int64_t code_expires_in = 600;
  bool revoke_fails = false;
  int upload_failures = 0;  // uploads answered 500 before one is taken
  // Changes applied to what is served after an upload.
  std::function<void(std::string& archive)> mangle_archive;
  // Runs on the reply just before it is sent, so the stored submission keeps its real values and
  // clearing the function brings back the true preview.
  std::function<void(bj::object& preview)> mangle_preview;
  // Applies to reading a single submission. The replies to create, upload and submit, and the
  // listing, are not changed by it.
  std::function<void(bj::object& draft)> mangle_draft;  // the submission as read
  // What the last upload carried.
  std::string uploaded_file_name, uploaded_revision;

 private:
  struct Submission {
    std::string id;
    // Starts at 1 and rises by one with each accepted upload, so the first uploaded package is
    // previewed as revision 2 with digest "digest-2". Several tests rely on these two values.
    int64_t revision = 1;
    std::string status = "draft";
    bj::value metadata;
    std::string archive;
    std::string content_hash;
    bj::array files;
  };

  // Builds the JSON form of a submission shared by the list, create, read, upload and submit
  // replies. Before the first upload the archive digest is an empty string and the size 0.
  bj::object DraftOf(const Submission& s) {
    bj::object o;
    o["contentHash"] = s.content_hash;
    o["archiveSha256"] = s.archive.empty() ? "" : skillhub::Digest(s.archive);
    o["archiveBytes"] = static_cast<int64_t>(s.archive.size());
    o["submissionId"] = s.id;
    o["revision"] = s.revision;
    o["status"] = s.status;
    o["metadata"] = s.metadata;
    o["files"] = s.files;
    // The digest is made from the revision alone, so it changes exactly when the revision does.
    // The preview route builds it the same way, and the two must stay equal.
    o["previewDigest"] = "digest-" + std::to_string(s.revision);
    o["warnings"] = bj::array{};
    return o;
  }

  FakeResponse Serve(const FakeRequest& r) {
    if (!r.path.starts_with(kBase)) return FakeResponse::Text(404, "no");
    const std::string sub = r.path.substr(std::string(kBase).size());
    // Held until the reply is built, so a request sees one consistent set of fields and requests
    // that change submissions run one after another.
    std::lock_guard g(mu);
    if (sub == "authorizations" && r.method == "POST") {
      return skillhub::EnvelopeResponse(bj::object{{"deviceCode", "dev-1"},
                                                   {"userCode", "ABCD-EFGH"},
                                                   {"verificationUrl", "https://market/verify"},
                                                   {"expiresIn", code_expires_in},
                                                   {"interval", 5}});
    }
    if (sub == "authorizations/token" && r.method == "POST") {
      auto body = ParseJsonObject(r.body);
      if (!body || JsonString(*body, "deviceCode") != "dev-1") {
        return skillhub::RefusalResponse(400, "invalid_grant", "bad device code");
      }
      // Both refusals count down before answering, so a poll that is refused still brings the
      // grant nearer. A wrong device code is turned away above and does not count.
      if (pending > 0) {
        --pending;
        return skillhub::RefusalResponse(428, "authorization_pending", "waiting");
      }
      if (pending == 0) {
        --pending;
        return skillhub::RefusalResponse(429, "slow_down", "slower");
      }
      return skillhub::EnvelopeResponse(
          bj::object{{"accessToken", kToken}, {"expiresIn", token_expires_in}});
    }
    // The two sign-in routes above answer without a token because the client has none yet.
    // Anything placed below this check requires the granted one.
    if (r.Header("Authorization") != std::string("Bearer ") + kToken) {
      return skillhub::RefusalResponse(401, "unauthorized", "no token");
    }
    if (sub == "authorizations/revoke") {
      if (revoke_fails) return skillhub::RefusalResponse(500, "internal", "revoke failed");
      return skillhub::EnvelopeResponse(bj::object{});
    }
    if (sub == "submissions" && r.method == "GET") {
      bj::array list;
      for (const auto& [id, s] : subs_) list.push_back(DraftOf(s));
      return skillhub::EnvelopeResponse(bj::object{{"items", list}});
    }
    if (sub == "submissions" && r.method == "POST") {
      Submission s;
      // Numbers follow the size of the map, which works because submissions are not removed. The
      // first one in a test is therefore "sub-1", a name the tests use in paths.
      s.id = "sub-" + std::to_string(subs_.size() + 1);
      auto body = ParseJson(r.body);
      s.metadata = body ? *body : bj::value();
      subs_[s.id] = s;
      return skillhub::EnvelopeResponse(DraftOf(s));
    }
    // The search starts behind "submissions/", which is 12 characters long. For
    // "submissions/sub-1/uploads" it finds the slash at 17, giving the id "sub-1" and the tail
    // "/uploads"; without a second slash the tail is empty and the request reads the submission.
    const size_t slash = sub.find('/', std::string("submissions/").size());
    const std::string id =
        sub.substr(12, slash == std::string::npos ? std::string::npos : slash - 12);
    const std::string tail = slash == std::string::npos ? "" : sub.substr(slash);
    auto it = subs_.find(id);
    if (!sub.starts_with("submissions/") || it == subs_.end()) {
      return skillhub::RefusalResponse(404, "not_found", "no submission");
    }
    Submission& s = it->second;
    if (tail.empty()) {
      bj::object draft = DraftOf(s);
      if (mangle_draft) mangle_draft(draft);
      return skillhub::EnvelopeResponse(draft);
    }
    if (tail == "/uploads" && r.method == "POST") {
      // Fails before the form is read, so the revision, the archive and the recorded upload fields
      // stay as they were and a retry meets the same submission.
      if (upload_failures > 0) {
        --upload_failures;
        return skillhub::RefusalResponse(500, "internal", "upload failed");
      }
      auto parts = ParseMultipart(r.Header("Content-Type"), r.body);
      if (!parts.contains("file") || !parts.contains("revision")) {
        return skillhub::RefusalResponse(400, "bad_form", "form incomplete");
      }
      uploaded_file_name = parts["file"].first;
      uploaded_revision = parts["revision"].second;
      s.archive = parts["file"].second;
      // The content hash and file list come from unpacking the received zip, not from anything the
      // client claims, so they describe the bytes that really arrived.
      auto package = ArchiveFromZip(s.archive, "");
      if (!package) return skillhub::RefusalResponse(400, "bad_zip", "zip");
      s.content_hash = package->content_hash;
      // A new upload replaces the former file list; without this the files of both packages would
      // be listed together.
      s.files.clear();
      for (const auto& [path, bytes] : package->files) {
        s.files.push_back(bj::object{{"path", path},
                                     {"sha256", skillhub::Digest(bytes)},
                                     {"size", static_cast<int64_t>(bytes.size())},
                                     {"mimeType", "text/plain"}});
      }
      s.revision += 1;
      return skillhub::EnvelopeResponse(DraftOf(s));
    }
    if (tail == "/validate" && r.method == "POST") {
      s.status = "ready_to_submit";
      return skillhub::EnvelopeResponse(bj::object{{"status", s.status}});
    }
    if (tail == "/preview") {
      bj::object p{
          {"author", "someone"},    {"submissionId", s.id},
          {"revision", s.revision}, {"previewDigest", "digest-" + std::to_string(s.revision)},
          {"files", s.files},       {"metadata", s.metadata},
          {"warnings", bj::array{}}};
      if (mangle_preview) mangle_preview(p);
      return skillhub::EnvelopeResponse(p);
    }
    if (tail == "/archive") {
      FakeResponse out;
      out.body = s.archive;
      // Changes the copy in the reply. The stored archive stays whole, so digests in the draft
      // still describe what was uploaded.
      if (mangle_archive) mangle_archive(out.body);
      return out;
    }
    if (tail == "/submit" && r.method == "POST") {
      // Changes the status but not the revision, so a plan submitted at revision 2 is still read
      // back as 2.
      s.status = "submitted";
      return skillhub::EnvelopeResponse(DraftOf(s));
    }
    return skillhub::RefusalResponse(404, "not_found", "no route");
  }

  testing::FakeHttpServer server_;
  std::map<std::string, Submission> subs_;
};

// Fixture that joins the pinned-skill service to the fake market. Its helpers use the workspace
// "ws-1" and, like the tests, tell the service to start a sign-in by passing true to
// MarketAuthorization and to poll by passing false.
class PublishingTest : public PinnedSkillTest {
 protected:
  void SetUp() override {
    // The base runs first because Settings below works on service_, which belongs to the base
    // class.
    PinnedSkillTest::SetUp();
    network_ = skillhub::MarketTestNetwork(&own_ports_);
    Settings(market_.BaseURL());
  }

  // May be called again within a test to point the same service at another market address while
  // its files stay on disk. The settings carry plain pointers to network_ and clock_, which the
  // fixture owns.
  void Settings(const std::string& market_url) {
    MarketSettings settings;
    settings.env = FixedEnv({{kEnvZolvexSkillhubURL, market_url}});
    settings.network = network_.get();
    settings.clock = &clock_;
    service_->SetMarketSettings(std::move(settings));
  }

  fs::path AuthFile() { return service_->MarketUserDir("ws-1") / "authorization.json"; }

  void SignIn() {
    {
      std::lock_guard g(market_.mu);
      // Makes the very next poll a grant. The value is not reset afterwards, so a test that wants
      // to see waiting after SignIn has to set pending itself.
      market_.pending = -1;
    }
    // A failed ASSERT here leaves this helper but not the calling test, which goes on without a
    // connection.
    ASSERT_TRUE(service_->MarketAuthorization(Context::Background(), "ws-1", true));
    auto polled = service_->MarketAuthorization(Context::Background(), "ws-1", false);
    ASSERT_TRUE(polled) << PublishOutcome(polled);
    ASSERT_TRUE(polled->connected);
  }

  // The smallest request that preparation accepts. Name, version and the other metadata are left
  // unset so that they come from the skill itself.
  PublishRequest Licensed() {
    PublishRequest r;
    r.metadata.license = "MIT";
    return r;
  }

  PublishPlan Prepared(const model::Skill& skill) {
    auto plan = service_->PublishPrepare("ws-1", skill.id, Licensed());
    // EXPECT is used since ASSERT cannot return from a function with a value. On failure the
    // caller goes on with an empty plan, and the later checks fail too.
    EXPECT_TRUE(plan) << PublishOutcome(plan);
    return plan ? *plan : PublishPlan{};
  }

  // Declared before network_, which is built with a pointer to it, so it is destroyed after
  // network_.
  outbound::OwnPorts own_ports_;
  std::unique_ptr<outbound::Network> network_;
  SubmissionMarket market_;
};

// ---- sign-in ----

TEST_F(PublishingTest, PollWithoutSignInSendsNothing) {
  auto status = service_->MarketAuthorization(Context::Background(), "ws-1", false);
  ASSERT_TRUE(status) << PublishOutcome(status);
  EXPECT_EQ(WriteJson(ToJson(*status)),
            "{\"connected\":false,\"websiteUrl\":\"http://" +
                market_.BaseURL().substr(7, market_.BaseURL().find('/', 7) - 7) + "/skills\"}");
  EXPECT_EQ(market_.RequestCount(), 0u);
}

TEST_F(PublishingTest, DeviceCodeSignInWaitsThenStoresASealedOwnerOnlyToken) {
  auto started = service_->MarketAuthorization(Context::Background(), "ws-1", true);
  ASSERT_TRUE(started) << PublishOutcome(started);
  bj::value shown = ToJson(*started);
  EXPECT_EQ(shown.at("userCode"), "ABCD-EFGH");
  EXPECT_EQ(shown.at("verificationUrl"), "https://market/verify");
  EXPECT_EQ(shown.at("interval"), 5);
  EXPECT_EQ(shown.at("expiresIn"), 600);

  // The order follows from pending starting at 1. Both refusals must read as a successful poll
  // that is still waiting, with the market's reason passed on, and not as an error.
  for (const char* reason : {"authorization_pending", "slow_down"}) {
    auto polled = service_->MarketAuthorization(Context::Background(), "ws-1", false);
    ASSERT_TRUE(polled) << PublishOutcome(polled);
    EXPECT_FALSE(polled->connected);
    EXPECT_TRUE(polled->pending);
    EXPECT_EQ(polled->reason, reason);
  }
  auto granted = service_->MarketAuthorization(Context::Background(), "ws-1", false);
  ASSERT_TRUE(granted) << PublishOutcome(granted);
  EXPECT_TRUE(granted->connected);

  struct stat st {};
  // lstat does not follow links, so a symbolic link in place of the file would fail the
  // regular-file check instead of being judged by its target.
  ASSERT_EQ(::lstat(AuthFile().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string stored = ReadAll(AuthFile());
  // The token must not be readable in the file, and the device code must be gone once it has been
  // exchanged.
  EXPECT_EQ(stored.find("secret-token"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("deviceCode"), std::string::npos) << stored;
  struct stat dir {};
  ASSERT_EQ(::stat(service_->MarketUserDir("ws-1").c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);

  auto client = service_->MarketClient();
  ASSERT_TRUE(client);
  auto token = service_->MarketToken("ws-1", *client);
  ASSERT_TRUE(token) << PublishOutcome(token);
  // The other half of the check above: what was stored in sealed form comes back as the exact
  // token.
  EXPECT_EQ(*token, kToken);

  // Connected: a poll asks the market nothing more.
  const size_t before = market_.RequestCount();
  auto again = service_->MarketAuthorization(Context::Background(), "ws-1", false);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->connected);
  EXPECT_EQ(market_.RequestCount(), before);

  // The token lasts until its expiry, inclusive.
  clock_.Advance(std::chrono::seconds(3600));
  EXPECT_TRUE(service_->MarketToken("ws-1", *client));
  // Now 3601 seconds after a grant of 3600, the first whole second at which the token has to be
  // refused. The call just before, at exactly 3600, still succeeds.
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(PublishOutcome(service_->MarketToken("ws-1", *client)),
            "401 publishing_authorization_required 请先连接技能投稿账号");
}

TEST_F(PublishingTest, StartingAgainReplacesAGrantedToken) {
  SignIn();
  {
    std::lock_guard g(market_.mu);
    // SignIn left pending at -1, which would grant the next poll at once. With 3 the poll is
    // refused, so a result that says connected could come only from the old token.
    market_.pending = 3;
  }
  ASSERT_TRUE(service_->MarketAuthorization(Context::Background(), "ws-1", true));
  auto polled = service_->MarketAuthorization(Context::Background(), "ws-1", false);
  ASSERT_TRUE(polled);
  EXPECT_FALSE(polled->connected);
  EXPECT_TRUE(polled->pending);
}

TEST_F(PublishingTest, ATokenReplyWithoutLifetimeKeepsTheDeviceCode) {
  {
    std::lock_guard g(market_.mu);
    market_.pending = -1;
    // A grant without a usable lifetime must not be stored as a token, since nobody could tell
    // when it ends.
    market_.token_expires_in = 0;
  }
  ASSERT_TRUE(service_->MarketAuthorization(Context::Background(), "ws-1", true));
  EXPECT_EQ(PublishOutcome(service_->MarketAuthorization(Context::Background(), "ws-1", false)),
            "400 invalid_argument 投稿授权未完成");
  // The file still holds the device code, so the user need not begin again: the later poll
  // succeeds without a new start, as soon as the market sends a lifetime of 60.
  EXPECT_NE(ReadAll(AuthFile()).find("dev-1"), std::string::npos);
  {
    std::lock_guard g(market_.mu);
    market_.token_expires_in = 60;
  }
  auto polled = service_->MarketAuthorization(Context::Background(), "ws-1", false);
  ASSERT_TRUE(polled) << PublishOutcome(polled);
  EXPECT_TRUE(polled->connected);
}

TEST_F(PublishingTest, AnExpiredDeviceCodeIsNotPolled) {
  ASSERT_TRUE(service_->MarketAuthorization(Context::Background(), "ws-1", true));
  // One second past the 600 the market gave the code. The poll then reports neither connected nor
  // pending and costs no request.
  clock_.Advance(std::chrono::seconds(601));
  const size_t before = market_.RequestCount();
  auto polled = service_->MarketAuthorization(Context::Background(), "ws-1", false);
  ASSERT_TRUE(polled);
  EXPECT_FALSE(polled->connected);
  EXPECT_FALSE(polled->pending);
  EXPECT_EQ(market_.RequestCount(), before);
}

// A lifetime longer than a time point can reach keeps the device code
// usable: it used to wrap into the past, and the code was never polled.
TEST_F(PublishingTest, ADeviceCodeOfAnyLifetimeIsPolled) {
  {
    std::lock_guard g(market_.mu);
    // Added to the current time, this many seconds overflows a time point, so the expiry has to be
    // capped rather than computed directly.
    market_.code_expires_in = std::numeric_limits<int64_t>::max();
  }
  ASSERT_TRUE(service_->MarketAuthorization(Context::Background(), "ws-1", true));
  clock_.Advance(std::chrono::hours(24 * 365));
  auto polled = service_->MarketAuthorization(Context::Background(), "ws-1", false);
  ASSERT_TRUE(polled) << PublishOutcome(polled);
  // Pending shows that the market was really asked, a year later: an expired code would have given
  // false, as in the previous test.
  EXPECT_TRUE(polled->pending);
}

TEST_F(PublishingTest, UnusableAuthorizationFilesCountAsSignedOut) {
  struct Case {
    const char* name;
    // Puts the unusable file at the given path, or spoils the one that SignIn has just written.
    std::function<void(const fs::path&)> plant;
  };
  const std::vector<Case> cases = {
      {"link",
       [](const fs::path& p) {
         fs::path target = p.parent_path() / "elsewhere.json";
         std::ofstream(target) << "{}";
         ::chmod(target.c_str(), 0600);
         // Creating the link fails if the path exists, which is why the loop removes the stored
         // file first for this case.
         fs::create_symlink(target, p);
       }},
      {"too large",
       [](const fs::path& p) {
         // One byte more than 1 MiB (1048576), made of blanks and with the owner-only mode, so
         // neither mode nor file type is a reason to refuse it.
         std::ofstream(p) << std::string(1048577, ' ');
         ::chmod(p.c_str(), 0600);
       }},
      {"group readable", [](const fs::path& p) { ::chmod(p.c_str(), 0640); }},
      {"broken json",
       [](const fs::path& p) {
         std::ofstream(p, std::ios::trunc) << "{not json";
         ::chmod(p.c_str(), 0600);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignIn();
    const fs::path file = AuthFile();
    // The first two cases need the path free for a file or link of their own. The last two work on
    // the stored file: one changes its mode alone, leaving a good token inside, the other
    // overwrites its content.
    if (std::string(c.name) != "group readable" && std::string(c.name) != "broken json") {
      fs::remove(file);
    }
    c.plant(file);
    // Taken after SignIn, which sends requests of its own, so the comparison covers the poll
    // alone.
    const size_t before = market_.RequestCount();
    auto polled = service_->MarketAuthorization(Context::Background(), "ws-1", false);
    ASSERT_TRUE(polled) << PublishOutcome(polled);
    EXPECT_FALSE(polled->connected);
    EXPECT_EQ(market_.RequestCount(), before);
    auto client = service_->MarketClient();
    ASSERT_TRUE(client);
    EXPECT_EQ(PublishOutcome(service_->MarketToken("ws-1", *client)),
              "401 publishing_authorization_required 请先连接技能投稿账号");
    // Clears the path for the next case. For the link this removes the link and not its target.
    fs::remove(file);
  }
}

TEST_F(PublishingTest, APlainTokenOfAnOlderFileStillReadsButOnlyForItsMarket) {
  // create_directories returns true only if it made something, so this also shows that the
  // directory did not exist before.
  ASSERT_TRUE(fs::create_directories(service_->MarketUserDir("ws-1")));
  // A record with the token in plain text, bound to a market by its endpoint and valid for another
  // hour, so expiry plays no part in either half of the test.
  bj::object record{{"endpoint", market_.BaseURL()},
                    {"accessToken", "plain-old-token"},
                    {"expiresAt", FormatRfc3339(clock_.Now() + std::chrono::hours(1))}};
  std::ofstream(AuthFile()) << WriteJson(record);
  ::chmod(AuthFile().c_str(), 0600);
  auto client = service_->MarketClient();
  ASSERT_TRUE(client);
  auto token = service_->MarketToken("ws-1", *client);
  ASSERT_TRUE(token) << PublishOutcome(token);
  EXPECT_EQ(*token, "plain-old-token");

  // The file is untouched and unexpired; only the market address differs. The token must then be
  // withheld, or it would be sent to a market that did not issue it.
  Settings(market_.BaseURL() + "/other");
  auto moved = service_->MarketClient();
  ASSERT_TRUE(moved);
  EXPECT_FALSE(service_->MarketToken("ws-1", *moved));
}

TEST_F(PublishingTest, DisconnectRevokesAndKeepsTheFileWhenTheMarketRefuses) {
  // Not connected: nothing is sent and it succeeds.
  EXPECT_TRUE(service_->MarketDisconnect(Context::Background(), "ws-1"));
  EXPECT_EQ(market_.RequestCount(), 0u);

  SignIn();
  {
    std::lock_guard g(market_.mu);
    // The market answers the revocation with 500. Dropping the file now would lose the token while
    // it is still valid there, so the disconnect fails, the connection stays, and it can be tried
    // again.
    market_.revoke_fails = true;
  }
  EXPECT_FALSE(service_->MarketDisconnect(Context::Background(), "ws-1"));
  EXPECT_TRUE(fs::exists(AuthFile()));
  auto still = service_->MarketAuthorization(Context::Background(), "ws-1", false);
  ASSERT_TRUE(still);
  EXPECT_TRUE(still->connected);
  {
    std::lock_guard g(market_.mu);
    market_.revoke_fails = false;
  }
  ASSERT_TRUE(service_->MarketDisconnect(Context::Background(), "ws-1"));
  EXPECT_FALSE(fs::exists(AuthFile()));
  // One refused and one accepted revocation; the disconnect before signing in added none.
  EXPECT_EQ(market_.CountOf("POST", "authorizations/revoke"), 2u);
}

// ---- preparation ----

TEST_F(PublishingTest, PreparationStoresASortedPlanAndItsArchiveOwnerOnly) {
  // The files are given out of order, so the sorted list checked below cannot be a product of
  // insertion order.
  model::Skill skill = MakeSkill({{"zeta.txt", "z"}, {"alpha/notes.md", "a"}});
  PublishPlan plan = Prepared(skill);
  EXPECT_EQ(plan.status, kPlanAwaitingUpload);
  EXPECT_EQ(plan.target.kind, kTargetNew);
  // Name and version were not in the request, so they show that preparation fills gaps from the
  // skill.
  EXPECT_EQ(plan.metadata.name, "pinned");
  EXPECT_EQ(plan.metadata.version_label, "2.0.0");
  // The first half checks that a value is set, the second that it is empty. An explicit empty list
  // means no requirements, which differs from not having said anything.
  EXPECT_TRUE(plan.metadata.requirements && plan.metadata.requirements->empty());
  EXPECT_EQ(plan.instruction, kPinnedSkillMd);
  std::vector<std::string> paths;
  for (const auto& f : plan.files) paths.push_back(f.path);
  // The order is by byte value, so the capital S of "SKILL.md" sorts before the lower-case names.
  EXPECT_EQ(paths, (std::vector<std::string>{"SKILL.md", "alpha/notes.md", "zeta.txt"}));

  const fs::path dir = service_->MarketUserDir("ws-1") / "plans";
  const std::string zip = ReadAll(dir / (plan.id + ".zip"));
  // The plan's digest covers the zip exactly as it lies on disk. This is the value a caller passes
  // back to PublishUpload to confirm what will be sent.
  EXPECT_EQ(plan.archive_sha256, skillhub::Digest(zip));
  for (const char* ext : {".zip", ".json"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / (plan.id + ext)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << ext;
  }
  auto read = service_->ReadPublishPlan("ws-1", plan.id);
  ASSERT_TRUE(read) << PublishOutcome(read);
  // Compared as JSON text, so a field that is written but not read back shows up as a difference.
  EXPECT_EQ(WriteJson(ToJson(*read)), WriteJson(ToJson(plan)));
  EXPECT_EQ(market_.RequestCount(), 0u);
}

TEST_F(PublishingTest, PreparationRefusals) {
  // Each case starts from a valid request. It goes wrong either through its files, with edit left
  // null, or through edit; want is the full outcome text, so the message shown to the user is
  // checked too.
  struct Case {
    const char* name;
    FileMap files;
    std::function<void(PublishRequest&)> edit;
    std::string want;
  };
  // Shared by the two refusals of a market skill id: one that is too long and one that is really
  // the local skill's id.
  const std::string target4 =
      "400 invalid_publication_target marketSkillId 必须是你在技能市场已发布的技能编号，"
      "不能使用本机技能编号；新投稿请选择 new。";
  const std::vector<Case> cases = {
      {"credentials file",
       {{"credentials.json", "{}"}},
       nullptr,
       "400 invalid_argument 请移除私有配置或密钥后再投稿"},
      {"node_modules",
       {{"node_modules/x/index.js", "1"}},
       nullptr,
       "400 invalid_argument 请移除私有配置或密钥后再投稿"},
      {"publishing token",
       {{"notes.txt", "key zvxskh_abcdefghijklmnopqrstuv"}},
       nullptr,
       "400 invalid_argument 请移除私有配置或密钥后再投稿"},
      {"no license",
       {},
       [](PublishRequest& r) { r.metadata.license = "  "; },
       "400 invalid_argument 请为投稿选择许可证"},
      {"unknown requirement",
       {},
       [](PublishRequest& r) { r.metadata.requirements = std::vector<std::string>{"gpu"}; },
       "400 invalid_skill_requirements requirements 只接受 zolvex.zadavu、model.image、"
       "model.video、model.audio。纯文字技能请使用空数组 []，其他条件写入 "
       "requirementNotes；修正后重新准备投稿。"},
      {"metadata skill id",
       {},
       [](PublishRequest& r) {
         r.metadata.skill_id = "x";
         r.target.kind = kTargetNew;
       },
       "400 invalid_publication_target metadata.skillId 不能填写本机或市场编号。新技能请选择 "
       "publicationTarget=new；已有市场技能的新版本请选择 existing，并将市场编号填写到 "
       "marketSkillId。请重新准备投稿。"},
      {"other kind",
       {},
       [](PublishRequest& r) { r.target.kind = "update"; },
       "400 invalid_publication_target publicationTarget 只接受 new（新技能）或 "
       "existing（已有市场技能的新版本）。"},
      {"new with market id",
       {},
       [](PublishRequest& r) {
         r.target.kind = kTargetNew;
         r.target.market_skill_id = "m1";
       },
       "400 invalid_publication_target "
       "新技能不能指定已有市场技能编号；请明确选择投稿目标后重新准备。"},
      {"existing with 81 characters",
       {},
       [](PublishRequest& r) {
         r.target.kind = kTargetExisting;
         r.target.market_skill_id = std::string(81, 'm');
       },
       target4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::Skill skill = MakeSkill(c.files);
    PublishRequest request = Licensed();
    // An empty std::function would throw when called, so cases without an edit skip it.
    if (c.edit) c.edit(request);
    EXPECT_EQ(PublishOutcome(service_->PublishPrepare("ws-1", skill.id, request)), c.want);
  }
  // The local skill id as market id is refused too.
  model::Skill skill = MakeSkill({});
  PublishRequest same = Licensed();
  same.target = {kTargetExisting, skill.id};
  EXPECT_EQ(PublishOutcome(service_->PublishPrepare("ws-1", skill.id, same)), target4);
  // Checked after all refusals: a refused preparation must leave nothing behind, not even the
  // directory.
  EXPECT_FALSE(fs::exists(service_->MarketUserDir("ws-1") / "plans"));
}

TEST_F(PublishingTest, AnExistingTargetNamesTheMarketSkill) {
  model::Skill skill = MakeSkill({});
  PublishRequest request = Licensed();
  request.target = {kTargetExisting, "market-skill_1"};
  auto plan = service_->PublishPrepare("ws-1", skill.id, request);
  ASSERT_TRUE(plan) << PublishOutcome(plan);
  // Preparation copies the target's id into the metadata. The caller names the market skill
  // through target and leaves metadata.skill_id unset.
  EXPECT_EQ(plan->metadata.skill_id, "market-skill_1");
  EXPECT_EQ(plan->target.market_skill_id, "market-skill_1");
}

TEST_F(PublishingTest, PlanIdsAreChecked) {
  // A plan id becomes a file name under "plans" with ".zip" or ".json" added, so slashes, dots,
  // empty ids and ids of 81 characters are refused before a path is built.
  for (const std::string& id : std::vector<std::string>{"a/b", "a.b", std::string(81, 'a'), ""}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(PublishOutcome(service_->ReadPublishPlan("ws-1", id)),
              "400 invalid_argument 投稿草稿编号无效");
    // Nobody is signed in here, yet the answer concerns the id, so the id is checked before the
    // authorization.
    EXPECT_EQ(PublishOutcome(service_->PublishUpload(Context::Background(), "ws-1", id, "x")),
              "400 invalid_argument 投稿草稿编号无效");
  }
  // A well-formed id without a plan gets a different message, which keeps a bad id apart from a
  // missing plan.
  EXPECT_EQ(PublishOutcome(service_->ReadPublishPlan("ws-1", "missing")),
            "400 invalid_argument 投稿草稿不存在");
}

TEST_F(PublishingTest, ListingIsNewestFirstAndReprepareRefusesAChangedSkill) {
  model::Skill skill = MakeSkill({});
  PublishPlan first = Prepared(skill);
  // Moves the clock so the two plans have different times; with equal times, newest first would
  // not settle their order.
  clock_.Advance(std::chrono::seconds(5));
  PublishRequest other = Licensed();
  other.metadata.description = "Second take";
  // Makes a second plan and leaves the first in place, which is why the listing below holds two.
  auto second = service_->PublishReprepare("ws-1", first.id, other);
  ASSERT_TRUE(second) << PublishOutcome(second);
  EXPECT_NE(second->id, first.id);
  EXPECT_EQ(second->metadata.description, "Second take");
  auto plans = service_->PublishPlans("ws-1");
  ASSERT_TRUE(plans) << PublishOutcome(plans);
  ASSERT_EQ(plans->size(), 2u);
  EXPECT_EQ((*plans)[0].id, second->id);
  EXPECT_EQ((*plans)[1].id, first.id);

  const std::string before =
      ReadAll(service_->MarketUserDir("ws-1") / "plans" / (first.id + ".json"));
  // Gives the skill a new version after the plan was made. Preparing again from the old plan would
  // otherwise mix the user's earlier review with files they have not seen.
  FileMap next{{"SKILL.md", kPinnedSkillMd}, {"new.txt", "new"}};
  auto archive = FinalizeSkillArchive(next, ParseSkillPackageMetadata(kPinnedSkillMd));
  ASSERT_TRUE(archive);
  SkillVersionInput input{.archive = std::move(*archive)};
  ASSERT_TRUE(service_->AddSkillArchiveVersion(skill, "zip", "", "", false, input));
  EXPECT_EQ(PublishOutcome(service_->PublishReprepare("ws-1", first.id, other)),
            "409 conflict 本机技能已更新，原稿仍保留；请检查当前文件后重新准备投稿");
  // The refusal must not touch the old plan, so the file is compared with the text read before the
  // attempt.
  EXPECT_EQ(ReadAll(service_->MarketUserDir("ws-1") / "plans" / (first.id + ".json")), before);
}

// ---- upload, refresh, submit ----

TEST_F(PublishingTest, UploadVerifiesThePreviewAndSubmitHandsItIn) {
  model::Skill skill = MakeSkill({{"ref/guide.md", "guide"}});
  PublishPlan plan = Prepared(skill);
  SignIn();

  auto uploaded =
      service_->PublishUpload(Context::Background(), "ws-1", plan.id, plan.archive_sha256);
  ASSERT_TRUE(uploaded) << PublishOutcome(uploaded);
  EXPECT_EQ(uploaded->status, kPlanAwaitingSubmit);
  EXPECT_EQ(uploaded->submission_id, "sub-1");
  ASSERT_TRUE(uploaded->preview);
  // The submission is created at revision 1 and the upload raises it to 2, so the preview belongs
  // to 2.
  EXPECT_EQ(uploaded->preview->revision, 2);
  EXPECT_EQ(uploaded->instruction, kPinnedSkillMd);
  {
    std::lock_guard g(market_.mu);
    EXPECT_EQ(market_.uploaded_file_name, "skill.zip");
    // The form carries the revision the client last saw, which is the one before the upload, not
    // the one it leads to.
    EXPECT_EQ(market_.uploaded_revision, "1");
  }
  for (const auto& r : market_.Requests()) {
    // The ending picks out the creation request, as upload and submit paths end differently. Its
    // key is derived from the plan id, so a repeated creation for the same plan carries the same
    // key.
    if (r.method == "POST" && r.path.ends_with("/submissions")) {
      EXPECT_EQ(r.Header("Idempotency-Key"), plan.id + "-create");
    }
  }

  // A confirmation of another revision is refused without asking the market.
  const size_t before = market_.RequestCount();
  // The digest is right and only the revision is old, so this shows that a matching digest alone
  // does not suffice.
  EXPECT_EQ(PublishOutcome(service_->PublishSubmit(Context::Background(), "ws-1", plan.id, 1,
                                                   uploaded->preview->preview_digest)),
            "409 conflict 预览已变化，请重新确认公开内容");
  EXPECT_EQ(market_.RequestCount(), before);

  auto submitted = service_->PublishSubmit(Context::Background(), "ws-1", plan.id, 2, "digest-2");
  ASSERT_TRUE(submitted) << PublishOutcome(submitted);
  EXPECT_EQ(submitted->status, "submitted");
  EXPECT_EQ(market_.CountOf("POST", "submissions/sub-1/submit"), 1u);

  // A submitted plan ignores further uploads.
  const size_t after = market_.RequestCount();
  auto again = service_->PublishUpload(Context::Background(), "ws-1", plan.id, plan.archive_sha256);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, "submitted");
  EXPECT_EQ(market_.RequestCount(), after);

  auto listed = service_->MarketSubmissions(Context::Background(), "ws-1");
  ASSERT_TRUE(listed) << PublishOutcome(listed);
  EXPECT_NE(listed->find("\"submissionId\":\"sub-1\""), std::string::npos);
}

TEST_F(PublishingTest, UploadRefusesWhatWasNotConfirmedBeforeSendingIt) {
  model::Skill skill = MakeSkill({});
  PublishPlan plan = Prepared(skill);
  SignIn();
  const size_t signed_in = market_.RequestCount();
  // Has the length of a SHA-256 in hex but is not the plan's digest, so the refusal comes from the
  // comparison and happens before a request is sent.
  EXPECT_EQ(PublishOutcome(service_->PublishUpload(Context::Background(), "ws-1", plan.id,
                                                   std::string(64, '0'))),
            "409 conflict 待上传文件已变化，请重新确认");
  EXPECT_EQ(market_.RequestCount(), signed_in);

  // The archive changed on disk after it was confirmed.
  const fs::path zip = service_->MarketUserDir("ws-1") / "plans" / (plan.id + ".zip");
  // One added byte changes the file's digest while the plan still records the old one. The
  // caller's confirmation matches the plan, so the file itself has to be hashed again to notice.
  std::ofstream(zip, std::ios::binary | std::ios::app) << "x";
  EXPECT_EQ(PublishOutcome(service_->PublishUpload(Context::Background(), "ws-1", plan.id,
                                                   plan.archive_sha256)),
            "409 conflict 待上传文件校验失败");
  // Counts uploads alone; it makes no claim about other requests sent before the file was checked.
  EXPECT_EQ(market_.CountOf("POST", "submissions/sub-1/uploads"), 0u);
}

TEST_F(PublishingTest, AnUploadAfterAFailedAttemptDoesNotCreateASecondSubmission) {
  model::Skill skill = MakeSkill({});
  PublishPlan plan = Prepared(skill);
  SignIn();
  {
    std::lock_guard g(market_.mu);
    // The creation succeeds and the upload after it gets a 500, which leaves a submission on the
    // market and a plan halfway through.
    market_.upload_failures = 1;
  }
  EXPECT_FALSE(
      service_->PublishUpload(Context::Background(), "ws-1", plan.id, plan.archive_sha256));
  auto stored = service_->ReadPublishPlan("ws-1", plan.id);
  ASSERT_TRUE(stored);
  // The plan was saved in its uploading state, so the next attempt can go on with the submission
  // already created.
  EXPECT_EQ(stored->status, kPlanUploading);
  auto second =
      service_->PublishUpload(Context::Background(), "ws-1", plan.id, plan.archive_sha256);
  ASSERT_TRUE(second) << PublishOutcome(second);
  EXPECT_EQ(second->status, kPlanAwaitingSubmit);
  EXPECT_EQ(market_.CountOf("POST", "submissions"), 1u);
  // The failed attempt and the good one, both against the same submission.
  EXPECT_EQ(market_.CountOf("POST", "submissions/sub-1/uploads"), 2u);

  // Once the market holds the archive, a refresh does not send it again.
  auto refreshed = service_->RefreshPublication(Context::Background(), "ws-1", plan.id);
  ASSERT_TRUE(refreshed) << PublishOutcome(refreshed);
  EXPECT_EQ(market_.CountOf("POST", "submissions/sub-1/uploads"), 2u);
}

TEST_F(PublishingTest, RefreshRefusesAMarketCopyThatDoesNotMatchItsPreview) {
  // A null function means that side of the market answers truthfully, so each case has a single
  // difference.
  struct Case {
    const char* name;
    std::function<void(std::string&)> archive;
    std::function<void(bj::object&)> preview;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"archive one byte short", [](std::string& a) { a.pop_back(); }, nullptr,
       "409 conflict 稿件文件已变化，请重新读取预览"},
      {"file listed twice", nullptr,
       [](bj::object& p) {
         bj::array& files = p["files"].as_array();
         // The skill has two files, so copying one over the other keeps the count at two.
         // Comparing counts would miss this; the missing second file has to be noticed.
         files[1] = files[0];
       },
       "409 conflict 稿件预览与文件不一致"},
      {"one file more", nullptr,
       [](bj::object& p) {
         // Three entries against two files in the package. This case gets another message than the
         // ones where the count is right.
         p["files"].as_array().push_back(
             bj::object{{"path", "extra"}, {"sha256", ""}, {"size", 0}});
       },
       "409 conflict 稿件预览已变化，请重新读取"},
      {"other size", nullptr,
       [](bj::object& p) { p["files"].as_array()[0].as_object()["size"] = 1; },
       "409 conflict 稿件预览与文件不一致"},
  };
  SignIn();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard g(market_.mu);
      // Both are set in each round, so a null also removes the change of the round before.
      market_.mangle_archive = c.archive;
      market_.mangle_preview = c.preview;
    }
    model::Skill skill = MakeSkill({{"b.txt", "b"}});
    PublishPlan plan = Prepared(skill);
    EXPECT_EQ(PublishOutcome(service_->PublishUpload(Context::Background(), "ws-1", plan.id,
                                                     plan.archive_sha256)),
              c.want);
    auto stored = service_->ReadPublishPlan("ws-1", plan.id);
    ASSERT_TRUE(stored);
    // The upload itself went through and only the preview check failed, so the plan asks for a new
    // preview rather than for another upload.
    EXPECT_EQ(stored->status, kPlanNeedsPreview);
    EXPECT_FALSE(stored->preview);
    EXPECT_EQ(stored->instruction, "");
    // Even with the current revision, nothing can be submitted while the plan has no verified
    // preview.
    EXPECT_EQ(PublishOutcome(service_->PublishSubmit(Context::Background(), "ws-1", plan.id,
                                                     stored->revision, "digest-2")),
              "409 conflict 预览已变化，请重新确认公开内容");
  }
}

TEST_F(PublishingTest, ASubmissionOrPreviewThatMovedOnIsRefused) {
  model::Skill skill = MakeSkill({{"b.txt", "b"}});
  PublishPlan plan = Prepared(skill);
  SignIn();
  ASSERT_TRUE(service_->PublishUpload(Context::Background(), "ws-1", plan.id, plan.archive_sha256));

  // The market's draft lists one file with another size than confirmed.
  {
    std::lock_guard g(market_.mu);
    // The plan is already uploaded, so calling PublishUpload again reads the market's draft and
    // compares it with the confirmed files. A size of 99 fits neither file.
    market_.mangle_draft = [](bj::object& d) { d["files"].as_array()[0].as_object()["size"] = 99; };
  }
  EXPECT_EQ(PublishOutcome(service_->PublishUpload(Context::Background(), "ws-1", plan.id,
                                                   plan.archive_sha256)),
            "409 conflict 服务器草稿与确认上传的文件不同，请检查并刷新公开预览");
  // ... or holds another package.
  {
    std::lock_guard g(market_.mu);
    market_.mangle_draft = [](bj::object& d) { d["contentHash"] = std::string(64, 'e'); };
  }
  EXPECT_EQ(PublishOutcome(service_->PublishUpload(Context::Background(), "ws-1", plan.id,
                                                   plan.archive_sha256)),
            "409 conflict 服务器草稿与确认上传的文件不同，请检查并刷新公开预览");

  // The market's preview moved on after the user confirmed it.
  {
    std::lock_guard g(market_.mu);
    // Restores a truthful draft so that the preview is the one thing that differs in the last
    // step.
    market_.mangle_draft = nullptr;
    market_.mangle_preview = [](bj::object& p) { p["previewDigest"] = "digest-new"; };
  }
  EXPECT_EQ(PublishOutcome(
                service_->PublishSubmit(Context::Background(), "ws-1", plan.id, 2, "digest-2")),
            "409 conflict 服务器预览已变化，请重新确认公开内容");
  EXPECT_EQ(market_.CountOf("POST", "submissions/sub-1/submit"), 0u);
}

TEST_F(PublishingTest, AStatusReadDropsAPreviewTheMarketMovedPast) {
  model::Skill skill = MakeSkill({});
  PublishPlan plan = Prepared(skill);
  SignIn();
  ASSERT_TRUE(service_->PublishUpload(Context::Background(), "ws-1", plan.id, plan.archive_sha256));
  // Same revision, still a draft: nothing changes.
  auto same = service_->PublicationStatus(Context::Background(), "ws-1", plan.id);
  ASSERT_TRUE(same) << PublishOutcome(same);
  EXPECT_EQ(same->status, kPlanAwaitingSubmit);
  EXPECT_TRUE(same->preview);
  {
    std::lock_guard g(market_.mu);
    market_.mangle_draft = [](bj::object& d) {
      d["status"] = "draft";
      // The plan knows revision 2. With the market at 5, the confirmed preview describes an older
      // draft and has to go, along with the instruction shown from it.
      d["revision"] = 5;
    };
  }
  auto moved = service_->PublicationStatus(Context::Background(), "ws-1", plan.id);
  ASSERT_TRUE(moved) << PublishOutcome(moved);
  EXPECT_EQ(moved->status, kPlanNeedsPreview);
  EXPECT_FALSE(moved->preview);
  EXPECT_EQ(moved->revision, 5);
  EXPECT_EQ(moved->instruction, "");
  auto stored = service_->ReadPublishPlan("ws-1", plan.id);
  ASSERT_TRUE(stored);
  // The change was written to disk as well as returned, so a later submit cannot use the dropped
  // preview.
  EXPECT_EQ(stored->status, kPlanNeedsPreview);
}

TEST_F(PublishingTest, StepsWithoutASubmissionOrSignIn) {
  model::Skill skill = MakeSkill({});
  PublishPlan plan = Prepared(skill);
  // Refreshing needs a submission to read, and the plan has none before its first upload.
  EXPECT_EQ(PublishOutcome(service_->RefreshPublication(Context::Background(), "ws-1", plan.id)),
            "400 invalid_argument 请先确认上传文件");
  auto status = service_->PublicationStatus(Context::Background(), "ws-1", plan.id);
  // A status request for the same plan succeeds instead: it returns the plan as stored, since
  // there is nothing to ask the market about.
  ASSERT_TRUE(status) << PublishOutcome(status);
  EXPECT_EQ(status->status, kPlanAwaitingUpload);
  EXPECT_EQ(PublishOutcome(service_->PublishUpload(Context::Background(), "ws-1", plan.id,
                                                   plan.archive_sha256)),
            "401 publishing_authorization_required 请先连接技能投稿账号");
  EXPECT_EQ(PublishOutcome(service_->MarketSubmissions(Context::Background(), "ws-1")),
            "401 publishing_authorization_required 请先连接技能投稿账号");
  // Covers the four calls above: each was answered locally, and a missing token was noticed before
  // a request went out.
  EXPECT_EQ(market_.RequestCount(), 0u);
}

TEST_F(PublishingTest, StatusFollowsTheSubmission) {
  model::Skill skill = MakeSkill({});
  PublishPlan plan = Prepared(skill);
  SignIn();
  ASSERT_TRUE(service_->PublishUpload(Context::Background(), "ws-1", plan.id, plan.archive_sha256));
  ASSERT_TRUE(service_->PublishSubmit(Context::Background(), "ws-1", plan.id, 2, "digest-2"));
  auto status = service_->PublicationStatus(Context::Background(), "ws-1", plan.id);
  ASSERT_TRUE(status) << PublishOutcome(status);
  EXPECT_EQ(status->status, "submitted");
  // Submitting does not raise the revision, so it is still the 2 reached by the upload.
  EXPECT_EQ(status->revision, 2);
}

}  // namespace
}  // namespace zolvex::skills
