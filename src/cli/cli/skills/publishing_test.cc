#include "cli/cli/skills/publishing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "base/kernel/json.h"
#include "base/testing/fake_clock.h"
#include "base/testing/temp_dir.h"
#include "base/ziparchive/reader.h"
#include "cli/cli/skills/local_files.h"
#include "cli/cli/skills/publishing_market_test_support.h"
#include "cli/cli/skills/skills.h"

namespace zolvex::skillhubcli {
namespace publishing_test {

namespace fs = std::filesystem;
namespace json = boost::json;

constexpr char kSkill[] =
    "---\nname: demo-skill\ndescription: Cuts a <clip> & more.\n---\n# Demo\n";
constexpr char kMetadata[] =
    R"({"name":"Demo","description":"Cuts clips","license":"MIT","versionLabel":"1.0"})";

void Write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Outcome {
  bool ok = false;
  std::string out;
  Error error;  // when refused with a skills error
  std::string text;
  json::value Json() const {
    auto v = ParseJson(out);
    return v ? *v : json::value();
  }
};

class PublishingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(market_.server().ok());
    network_ = skillhub::MarketTestNetwork(&own_ports_);
    market_.AddAccount(7, "ann");
    market_.AddAccount(8, "bob");
    skill_ = tmp_.path() / "skill";
    Write(skill_ / "SKILL.md", kSkill);
    Write(skill_ / "scripts" / "run.sh", "echo hi\n");
    Write(skill_ / "data.json", "{}");
    metadata_ = (tmp_.path() / "meta.json").string();
    Write(metadata_, kMetadata);
    state_ = (tmp_.path() / "private" / "state.json").string();
  }

  Outcome Run(std::vector<std::string> args) {
    std::FILE* out = std::tmpfile();
    Status st =
        skillhubcli::Run(Context::Background(), args, out,
                         Options{.env = FixedEnv({{"ZOLVEX_SKILLHUB_URL", market_.BaseURL()}}),
                                 .network = network_.get(),
                                 .clock = &clock_});
    Outcome o;
    std::rewind(out);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), out)) > 0) o.out.append(buf, n);
    std::fclose(out);
    o.ok = static_cast<bool>(st);
    if (!st) {
      o.text = st.error().Text();
      if (const Error* e = FindError(st.error())) o.error = *e;
    }
    return o;
  }

  Outcome Inspect(const fs::path& folder) {
    return Run({"inspect", folder.string(), "--metadata", metadata_});
  }
  Outcome State(const std::string& command, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {command, "--state", state_};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args);
  }
  void SignIn(int64_t user) {
    ASSERT_TRUE(State("authorize").ok);
    market_.Approve(user);
    Outcome polled = State("poll");
    ASSERT_TRUE(polled.ok) << polled.text;
  }
  // Upload with the hashes inspect reported, unless others are given.
  Outcome Upload(std::string content_hash = "", std::string archive_sha = "", bool confirm = true) {
    if (content_hash.empty() || archive_sha.empty()) {
      const json::value bundle = Inspect(skill_).Json().at("bundle");
      if (content_hash.empty())
        content_hash = json::value_to<std::string>(bundle.at("contentHash"));
      if (archive_sha.empty())
        archive_sha = json::value_to<std::string>(bundle.at("archiveSha256"));
    }
    std::vector<std::string> args = {
        "upload", skill_.string(),  "--metadata", metadata_,          "--state",
        state_,   "--content-hash", content_hash, "--archive-sha256", archive_sha};
    if (confirm) args.push_back("--confirm-upload");
    return Run(args);
  }
  PublishingState Saved() {
    auto s = LoadState(state_, market_.BaseURL(), false);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : PublishingState{};
  }
  size_t CountCalls(const std::string& call) {
    auto calls = market_.Calls();
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
  }

  testing::TempDir tmp_;
  PublishingMarket market_;
  outbound::OwnPorts own_ports_;
  std::unique_ptr<outbound::Network> network_;
  testing::FakeClock clock_;
  fs::path skill_;
  std::string metadata_;
  std::string state_;
};

TEST_F(PublishingTest, InspectDescribesTheBundleTheSameWayEveryTime) {
  Outcome first = Inspect(skill_);
  ASSERT_TRUE(first.ok) << first.text;
  Outcome second = Inspect(skill_);
  ASSERT_TRUE(second.ok) << second.text;
  EXPECT_EQ(first.out, second.out);

  // Keys of the result sorted, the bundle's in its own order.
  const json::value printed = first.Json();
  const json::object& o = printed.as_object();
  std::vector<std::string> keys;
  for (const auto& m : o) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"bundle", "next", "submitted", "uploaded"}));
  EXPECT_EQ(
      o.at("next"),
      "请让用户确认文件清单和摘要，再 authorize、poll、upload；公开发布另行 preview 和 submit。");
  EXPECT_EQ(o.at("submitted"), false);
  EXPECT_EQ(o.at("uploaded"), false);
  const json::object& b = o.at("bundle").as_object();
  keys.clear();
  for (const auto& m : b) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"metadata", "files", "contentHash", "archiveSha256",
                                            "archiveBytes"}));
  EXPECT_EQ(WriteJson(b.at("metadata")),
            R"({"name":"Demo","description":"Cuts clips","license":"MIT","sourceUrl":"",)"
            R"("versionLabel":"1.0","requirements":[],"showcase":[]})");
  EXPECT_EQ(WriteJson(b.at("files")),
            WriteJson(json::array{{{"path", "SKILL.md"},
                                   {"sha256", skillhub::Digest(kSkill)},
                                   {"size", std::string_view(kSkill).size()},
                                   {"mimeType", "text/markdown"}},
                                  {{"path", "data.json"},
                                   {"sha256", skillhub::Digest("{}")},
                                   {"size", 2},
                                   {"mimeType", "application/json"}},
                                  {{"path", "scripts/run.sh"},
                                   {"sha256", skillhub::Digest("echo hi\n")},
                                   {"size", 8},
                                   {"mimeType", "application/octet-stream"}}}));
  EXPECT_EQ(b.at("contentHash"),
            skillhub::ContentDigest(
                {{"SKILL.md", kSkill}, {"data.json", "{}"}, {"scripts/run.sh", "echo hi\n"}})
                .c_str());
  EXPECT_TRUE(market_.Calls().empty());

  // The archive inspect describes is the one upload sends.
  auto bundle = InspectBundle(skill_.string(), metadata_);
  ASSERT_TRUE(bundle) << bundle.error().Text();
  EXPECT_EQ(skillhub::Digest(bundle->archive), bundle->archive_sha256);
  EXPECT_EQ(b.at("archiveBytes"), static_cast<int64_t>(bundle->archive.size()));
  auto zip = ziparchive::Reader::OpenBytes(bundle->archive);
  ASSERT_TRUE(zip);
  ASSERT_EQ((*zip)->entries().size(), 3u);
  EXPECT_EQ((*zip)->entries()[2].name, "scripts/run.sh");
  EXPECT_EQ((*zip)->entries()[2].UnixMode(), 0100600u);
}

TEST_F(PublishingTest, HiddenFoldersPackagesAndResourceForksAreLeftOut) {
  const Outcome plain = Inspect(skill_);
  ASSERT_TRUE(plain.ok) << plain.text;
  Write(skill_ / ".git" / "config", "[core]\n");
  Write(skill_ / ".git" / "objects" / "ab" / "cd", std::string("\x00\xff", 2));
  Write(skill_ / "node_modules" / "x" / "index.js", "module.exports = 1;\n");
  Write(skill_ / "scripts" / "Node_Modules" / "y.js", "1");
  Write(skill_ / "__MACOSX" / "._SKILL.md", "fork");
  Write(skill_ / ".DS_Store", "junk");
  Write(skill_ / ".ENV" / "whatever", "KEY=1");  // only ".env" itself is no hidden name
  // A link inside a skipped folder is never looked at.
  fs::create_symlink("/etc/passwd", skill_ / ".git" / "link");
  const Outcome cluttered = Inspect(skill_);
  ASSERT_TRUE(cluttered.ok) << cluttered.text;
  EXPECT_EQ(cluttered.out, plain.out);
}

TEST_F(PublishingTest, InspectRefusesCredentialsKeysLinksAndUnsafeNames) {
  struct Case {
    std::string path;  // below a fresh copy of the skill folder
    std::string content;
    std::string reason;
    std::string message;
  };
  const std::string kPrivate = "文件疑似含投稿凭据或私钥，请先移除";
  const std::string kUnsafe = "技能包包含不安全路径或重复名称";
  const std::vector<Case> cases = {
      {".env.local", "A=1", "private_file", kPrivate},
      {"deep/er/.env.local", "A=1", "private_file", kPrivate},
      {".env", "A=1", "private_file", kPrivate},
      {"docs/.Env.Production", "A=1", "private_file", kPrivate},
      {"conf/credentials.json", "{}", "private_file", kPrivate},
      {"keys/server.PEM", "x", "private_file", kPrivate},
      {"keys/id_rsa.pub", "ssh-rsa AAAA", "private_file", kPrivate},
      {"notes.txt", "hello\n-----BEGIN RSA PRIVATE KEY-----\nMIIE\n", "private_file", kPrivate},
      {"notes.txt", "-----BEGIN PRIVATE KEY-----\n", "private_file", kPrivate},
      {"copy.json", R"({"market":"https://m","deviceCode":"d"})", "private_file", kPrivate},
      {"t.txt", std::string(skillhub::kPublishTokenPrefix) + std::string(24, 'a'), "private_file",
       kPrivate},
      {"Scripts/Run.sh", "echo", "invalid_package", kUnsafe},  // scripts/run.sh is there
      {"DATA.JSON", "{}", "invalid_package", kUnsafe},
      {"CON.txt", "x", "invalid_package", kUnsafe},
      {"a?.txt", "x", "invalid_package", kUnsafe},
      {"name.", "x", "invalid_package", kUnsafe},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path folder = tmp_.path() / ("case" + std::to_string(n++));
    fs::copy(skill_, folder, fs::copy_options::recursive);
    Write(folder / c.path, c.content);
    Outcome o = Inspect(folder);
    ASSERT_FALSE(o.ok) << c.path;
    EXPECT_EQ(o.error.code, 2) << c.path;
    EXPECT_EQ(o.error.reason, c.reason) << c.path;
    EXPECT_EQ(o.error.message, c.message) << c.path;
  }

  // Links are refused wherever they are, and never followed.
  const fs::path linked = tmp_.path() / "linked";
  fs::copy(skill_, linked, fs::copy_options::recursive);
  fs::create_symlink(skill_ / "SKILL.md", linked / "scripts" / "again.md");
  Outcome link = Inspect(linked);
  EXPECT_EQ(link.error.reason, "invalid_package");
  EXPECT_EQ(link.error.message, "技能包不能包含软链接");
  const fs::path folder_link = tmp_.path() / "folder-link";
  fs::create_directory_symlink(skill_, folder_link);
  for (const std::string& given : {folder_link.string(), folder_link.string() + "/"}) {
    Outcome root = Inspect(given);
    EXPECT_EQ(root.error.reason, "invalid_directory") << given;
    EXPECT_EQ(root.error.message, "请提供真实的技能目录");
  }
  EXPECT_TRUE(Inspect(skill_.string() + "/").ok);
  Outcome file_root = Inspect(skill_ / "SKILL.md");
  EXPECT_EQ(file_root.error.reason, "invalid_directory");

  // A file past the 200 MiB allowance is refused from its size, unread.
  const fs::path large = tmp_.path() / "large";
  fs::copy(skill_, large, fs::copy_options::recursive);
  Write(large / "big.bin", "");
  fs::resize_file(large / "big.bin", 209715201);  // sparse
  Outcome too_large = Inspect(large);
  EXPECT_EQ(too_large.error.reason, "package_too_large");
  EXPECT_EQ(too_large.error.message, "技能文件超过发布大小限制");

  // A fifo is no regular file; it is refused without being opened.
  const fs::path fifo = tmp_.path() / "fifo";
  fs::copy(skill_, fifo, fs::copy_options::recursive);
  ASSERT_EQ(::mkfifo((fifo / "pipe.txt").c_str(), 0600), 0);
  EXPECT_EQ(Inspect(fifo).error.message, kUnsafe);
}

TEST_F(PublishingTest, SkillFileAndMetadataAreChecked) {
  Write(skill_ / "SKILL.md", std::string("---\nname: demo\ndescription: d\n---\n\xff\xfe", 36));
  Outcome latin = Inspect(skill_);
  EXPECT_EQ(latin.error.reason, "invalid_package");
  EXPECT_EQ(latin.error.message, "SKILL.md 必须为 UTF-8");
  fs::remove(skill_ / "SKILL.md");
  Write(skill_ / "docs" / "SKILL.md", kSkill);  // only the top-level one counts
  Outcome missing = Inspect(skill_);
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(missing.error.reason, "");
  EXPECT_EQ(missing.text, "SKILL.md 缺少元信息");
  Write(skill_ / "SKILL.md", kSkill);

  struct Case {
    std::string metadata;
    std::string reason;   // "" for a plain error
    std::string message;  // the start of the text
  };
  const std::string d1024 = "描" + std::string(1023, 'd');
  const std::vector<Case> cases = {
      {R"({"name":"n","description":"d","license":"MIT","versionLabel":"1","extra":1})", "",
       "投稿元信息不是有效 JSON：unknown field \"extra\""},
      {R"({"name":"n","description":"d","license":"MIT","versionLabel":"1",)"
       R"("showcase":[{"url":"u","width":3}]})",
       "", "投稿元信息不是有效 JSON：unknown field \"showcase.width\""},
      {R"({"name":7,"description":"d","license":"MIT","versionLabel":"1"})", "",
       "投稿元信息不是有效 JSON：name must be a string"},
      {R"({"name":"n","description":"d","license":"MIT","versionLabel":"1","tags":"a"})", "",
       "投稿元信息不是有效 JSON：tags must be a list of strings"},
      {R"({"name":"n",)", "", "投稿元信息不是有效 JSON："},
      {R"({"name":"n","description":"d","versionLabel":"1"})", "invalid_metadata",
       "投稿元信息需要名称、简介、许可证和版本"},
      {R"({"name":"  ","description":"d","license":"MIT","versionLabel":"1"})", "invalid_metadata",
       "投稿元信息需要名称、简介、许可证和版本"},
      {R"({"name":"n","description":")" + d1024 + R"(x","license":"MIT","versionLabel":"1"})",
       "invalid_metadata", "投稿元信息简介不能超过 1024 字"},
      {R"({"name":"n","description":")" + d1024 + R"(","license":"MIT","versionLabel":"1"})",
       "accepted", ""},
      // One value is read; what follows it is not.
      {R"({"name":"n","description":"d","license":"MIT","versionLabel":"1"} trailing)", "accepted",
       ""},
  };
  for (const Case& c : cases) {
    Write(metadata_, c.metadata);
    Outcome o = Inspect(skill_);
    if (c.reason == "accepted") {
      EXPECT_TRUE(o.ok) << c.metadata << ": " << o.text;
      continue;
    }
    ASSERT_FALSE(o.ok) << c.metadata;
    EXPECT_EQ(o.error.reason, c.reason) << c.metadata;
    EXPECT_TRUE(o.text.starts_with(c.message)) << o.text;
  }

  // Only the first 64 KiB are read: a value that runs past them is cut.
  std::string padded = kMetadata;
  padded.insert(1, R"("sourceUrl":")" + std::string(65536, 'u') + R"(",)");
  Write(metadata_, padded);
  Outcome big = Inspect(skill_);
  ASSERT_FALSE(big.ok);
  EXPECT_TRUE(big.text.starts_with("投稿元信息不是有效 JSON：")) << big.text;
  Write(metadata_, std::string(kMetadata) + std::string(70000, ' '));
  EXPECT_TRUE(Inspect(skill_).ok);

  struct Usage {
    std::vector<std::string> args;
    std::string reason;
  };
  for (const Usage& u : std::vector<Usage>{
           {{"inspect", "--metadata", metadata_}, "directory_required"},
           {{"publish", "a", "b", "--metadata", metadata_}, "directory_required"},
           {{"inspect", skill_.string()}, "metadata_required"},
       }) {
    Outcome o = Run(u.args);
    EXPECT_EQ(o.error.reason, u.reason);
    EXPECT_EQ(o.error.code, 2);
  }
  EXPECT_EQ(Run({"inspect"}).error.message, "请指定要检查的技能目录");
  Outcome no_file = Run({"inspect", skill_.string(), "--metadata", metadata_ + ".missing"});
  ASSERT_FALSE(no_file.ok);
  EXPECT_EQ(no_file.error.reason, "");  // the open failure itself, exit 1
  EXPECT_NE(no_file.text.find(metadata_ + ".missing"), std::string::npos);
  EXPECT_TRUE(market_.Calls().empty());
}

TEST_F(PublishingTest, SignInUploadPreviewAndSubmitOneConfirmedStepAtATime) {
  Outcome authorized = State("authorize");
  ASSERT_TRUE(authorized.ok) << authorized.text;
  EXPECT_EQ(authorized.out,
            "{\"expiresIn\":600,\"interval\":5,\"next\":\"请用户在浏览器确认授权，再运行 poll。\","
            "\"userCode\":\"WXYZ-1\",\"verificationUrl\":\"https://market.example/device\"}\n");
  EXPECT_EQ(Saved().device_code, "dev-1");
  struct stat st {};
  ASSERT_EQ(::stat(state_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Not confirmed in the browser yet: the market's refusal, state kept.
  const std::string before = ReadAll(state_);
  Outcome pending = State("poll");
  EXPECT_EQ(pending.error.code, 8);
  EXPECT_EQ(pending.error.reason, "authorization_pending");
  EXPECT_EQ(ReadAll(state_), before);

  market_.Approve(7);
  Outcome polled = State("poll");
  ASSERT_TRUE(polled.ok) << polled.text;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  EXPECT_EQ(polled.out,
            "{\"account\":{\"userId\":7,\"username\":\"ann\",\"displayName\":\"ann "
            "(display)\"},\"authorized\":true,\"expiresAt\":" +
                std::to_string(now + 3600) + "}\n");
  EXPECT_EQ(polled.out.find(skillhub::kPublishTokenPrefix), std::string::npos);
  PublishingState signed_in = Saved();
  EXPECT_EQ(signed_in.device_code, "dev-1");
  EXPECT_EQ(signed_in.account.user_id, 7);
  EXPECT_TRUE(signed_in.access_token.starts_with(skillhub::kPublishTokenPrefix));

  Outcome no_draft = State("status");
  EXPECT_EQ(no_draft.error.reason, "submission_required");
  EXPECT_EQ(no_draft.error.message, "尚无已上传的私有草稿");

  Outcome uploaded = Upload();
  ASSERT_TRUE(uploaded.ok) << uploaded.text;
  auto calls = market_.Calls();
  EXPECT_EQ(
      std::vector<std::string>(calls.end() - 6, calls.end()),
      (std::vector<std::string>{"GET session", "POST submissions", "GET submissions/sub-1",
                                "POST submissions/sub-1/uploads", "POST submissions/sub-1/validate",
                                "GET submissions/sub-1/preview"}));
  const PublishingMarket::Draft draft = market_.DraftOf("sub-1");
  auto bundle = InspectBundle(skill_.string(), metadata_);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(draft.uploaded, bundle->archive);
  EXPECT_EQ(draft.content_hash, bundle->content_hash);
  EXPECT_EQ(WriteJson(draft.metadata),
            R"({"name":"Demo","description":"Cuts clips","license":"MIT","sourceUrl":"",)"
            R"("versionLabel":"1.0","requirements":[],"showcase":[]})");
  const json::value printed = uploaded.Json();
  const json::object& up = printed.as_object();
  std::vector<std::string> keys;
  for (const auto& m : up) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"account", "next", "preview", "status", "submissionId",
                                            "submitted"}));
  EXPECT_EQ(up.at("next"), "请用户确认此次公开预览，再显式 submit。");
  EXPECT_EQ(up.at("status"), "ready");
  EXPECT_EQ(up.at("submissionId"), "sub-1");
  EXPECT_EQ(up.at("preview").at("revision"), 2);
  EXPECT_EQ(up.at("preview").at("previewDigest"), draft.preview_digest.c_str());
  PublishingState bound = Saved();
  EXPECT_EQ(bound.submission_id, "sub-1");
  EXPECT_EQ(bound.content_hash, bundle->content_hash);
  EXPECT_TRUE(bound.create_key.starts_with("cli-create-"));
  // The create key went to the market as the idempotency key.
  for (const auto& r : market_.Requests()) {
    if (r.method == "POST" && r.path.ends_with("/submissions")) {
      EXPECT_EQ(r.Header("Idempotency-Key"), bound.create_key);
    }
  }

  // Status prints the draft in its own order, without what it does not know.
  Outcome status = State("status");
  ASSERT_TRUE(status.ok) << status.text;
  EXPECT_TRUE(
      status.out.starts_with("{\"contentHash\":\"" + draft.content_hash + "\",\"archiveSha256\":"))
      << status.out;
  EXPECT_EQ(status.out.find("unknownToTheClient"), std::string::npos);
  Outcome preview = State("preview");
  ASSERT_TRUE(preview.ok) << preview.text;
  EXPECT_TRUE(
      preview.out.starts_with("{\"author\":\"ann\",\"submissionId\":\"sub-1\",\"revision\":2,"))
      << preview.out;

  // An upload run again finds the draft holding the archive already.
  Outcome again = Upload();
  ASSERT_TRUE(again.ok) << again.text;
  EXPECT_EQ(CountCalls("POST submissions"), 1u);
  EXPECT_EQ(CountCalls("POST submissions/sub-1/uploads"), 1u);
  EXPECT_EQ(market_.DraftCount(), 1u);

  // Submission needs the confirmed revision and digest of the preview.
  const std::string digest = market_.DraftOf("sub-1").preview_digest;
  for (const auto& extra : std::vector<std::vector<std::string>>{
           {"--revision", "2", "--preview-digest", digest},
           {"--confirm-submit", "--revision", "0", "--preview-digest", digest},
           {"--confirm-submit", "--revision", "two", "--preview-digest", digest},
           {"--confirm-submit", "--revision", "2"}}) {
    Outcome o = State("submit", extra);
    EXPECT_EQ(o.error.reason, "submit_confirmation_required");
    EXPECT_EQ(o.error.code, 2);
  }
  market_.ChangeDraft("sub-1");  // the public content changed since it was confirmed
  Outcome outdated =
      State("submit", {"--confirm-submit", "--revision", "2", "--preview-digest", digest});
  EXPECT_EQ(outdated.error.code, 4);
  EXPECT_EQ(outdated.error.reason, "preview_changed");
  EXPECT_EQ(outdated.error.message, "公开内容已改变，请重新预览并确认");
  EXPECT_EQ(CountCalls("POST submissions/sub-1/submit"), 0u);
  EXPECT_EQ(market_.DraftOf("sub-1").status, "ready");

  const std::string fresh = market_.DraftOf("sub-1").preview_digest;
  Outcome submitted =
      State("submit", {"--confirm-submit", "--revision", "3", "--preview-digest", fresh});
  ASSERT_TRUE(submitted.ok) << submitted.text;
  EXPECT_EQ(submitted.out,
            "{\"account\":{\"userId\":7,\"username\":\"ann\",\"displayName\":\"ann (display)\"},"
            "\"revision\":3,\"status\":\"submitted\",\"submissionId\":\"sub-1\"}\n");
  for (const auto& r : market_.Requests()) {
    if (r.path.ends_with("/submit")) {
      EXPECT_EQ(r.Header("Idempotency-Key"),
                "cli-submit-" + skillhub::Digest("sub-1" + std::string(1, '\0') + fresh));
    }
  }

  // Once submitted, an upload only reports where the draft stands.
  Outcome after = Upload();
  ASSERT_TRUE(after.ok) << after.text;
  EXPECT_EQ(after.out, "{\"status\":\"submitted\",\"submissionId\":\"sub-1\"}\n");
  EXPECT_EQ(CountCalls("POST submissions/sub-1/uploads"), 1u);
}

TEST_F(PublishingTest, AnUnconfirmedUploadTouchesNeitherStateNorDraft) {
  SignIn(7);
  const json::value bundle = Inspect(skill_).Json().at("bundle");
  const std::string content = json::value_to<std::string>(bundle.at("contentHash"));
  const std::string archive = json::value_to<std::string>(bundle.at("archiveSha256"));
  const std::string state_before = ReadAll(state_);
  struct Case {
    std::string content, archive;
    bool confirm;
  };
  for (const Case& c : std::vector<Case>{{content, std::string(64, '0'), true},
                                         {std::string(64, '0'), archive, true},
                                         {content, archive, false}}) {
    const size_t calls_before = market_.Calls().size();
    Outcome o = Upload(c.content, c.archive, c.confirm);
    EXPECT_EQ(o.error.code, 2);
    EXPECT_EQ(o.error.reason, "upload_confirmation_required");
    EXPECT_EQ(o.error.message, "请用户确认 inspect 的确切文件清单，并提供相同内容摘要和 ZIP 摘要");
    auto calls = market_.Calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + calls_before, calls.end()),
              std::vector<std::string>{"GET session"});
  }
  EXPECT_EQ(ReadAll(state_), state_before);
  EXPECT_EQ(market_.DraftCount(), 0u);
}

TEST_F(PublishingTest, AnUploadRepeatedAfterALostReplyReusesTheDraft) {
  SignIn(7);
  // The market makes the draft, but its reply is lost on the way (a
  // gateway answers instead): as if the command had stopped between the
  // creation and the state's save.
  market_.Next("POST submissions", skillhub::RefusalResponse(502, "bad_gateway", "网关超时"),
               /*act=*/true);
  Outcome interrupted = Upload();
  ASSERT_FALSE(interrupted.ok);
  EXPECT_EQ(interrupted.error.reason, "bad_gateway");
  EXPECT_EQ(interrupted.error.code, 9);
  PublishingState kept = Saved();
  EXPECT_TRUE(kept.submission_id.empty());
  EXPECT_TRUE(kept.create_key.starts_with("cli-create-"));
  EXPECT_EQ(market_.DraftCount(), 1u);

  Outcome resumed = Upload();
  ASSERT_TRUE(resumed.ok) << resumed.text;
  EXPECT_EQ(market_.DraftCount(), 1u);
  EXPECT_EQ(Saved().submission_id, "sub-1");
  std::vector<std::string> keys;
  for (const auto& r : market_.Requests()) {
    if (r.method == "POST" && r.path.ends_with("/submissions")) {
      keys.push_back(r.Header("Idempotency-Key"));
    }
  }
  EXPECT_EQ(keys, (std::vector<std::string>{kept.create_key, kept.create_key}));
}

TEST_F(PublishingTest, ASignInCountsUntilTheSecondBeforeItsExpiry) {
  SignIn(7);
  ASSERT_TRUE(Upload().ok);
  PublishingState s = Saved();
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  ASSERT_EQ(s.expires_at, now + 3600);
  const size_t calls = market_.Calls().size();
  clock_.Advance(std::chrono::seconds(3599));
  EXPECT_TRUE(State("status").ok);
  clock_.Advance(std::chrono::seconds(1));  // now equals the expiry
  for (const std::string command : {"status", "preview", "upload", "submit", "revoke"}) {
    Outcome o = State(command);
    EXPECT_EQ(o.error.code, 2) << command;
    EXPECT_EQ(o.error.reason, "authorization_required") << command;
    EXPECT_EQ(o.error.message, "投稿授权缺失或已过期，请 authorize 后继续，现有草稿会保留");
  }
  EXPECT_EQ(market_.Calls().size(), calls + 1);  // the status that was still signed in

  // A new sign-in of the same account reaches the same draft.
  SignIn(7);
  Outcome status = State("status");
  ASSERT_TRUE(status.ok) << status.text;
  EXPECT_NE(status.out.find("\"submissionId\":\"sub-1\""), std::string::npos);
}

TEST_F(PublishingTest, RevokeSignsOutAndAnotherAccountCannotTakeOver) {
  SignIn(7);
  ASSERT_TRUE(Upload().ok);
  Outcome revoked = State("revoke");
  ASSERT_TRUE(revoked.ok) << revoked.text;
  EXPECT_EQ(revoked.out, "{\"revoked\":true}\n");
  PublishingState s = Saved();
  EXPECT_TRUE(s.access_token.empty());
  EXPECT_TRUE(s.device_code.empty());
  EXPECT_EQ(s.expires_at, 0);
  EXPECT_EQ(s.submission_id, "sub-1");
  EXPECT_FALSE(s.content_hash.empty());
  EXPECT_EQ(State("status").error.reason, "authorization_required");
  EXPECT_EQ(State("poll").error.message, "请先 authorize");

  ASSERT_TRUE(State("authorize").ok);
  market_.Approve(8);
  Outcome other = State("poll");
  EXPECT_EQ(other.error.code, 4);
  EXPECT_EQ(other.error.reason, "account_changed");
  EXPECT_EQ(other.error.message,
            "这份投稿属于另一个账号，请用原账号重新授权或为新投稿使用新状态文件");
  EXPECT_TRUE(Saved().access_token.empty());
  EXPECT_EQ(Saved().account.user_id, 7);

  // A state naming another account than its token is refused by the check.
  market_.Approve(7);
  ASSERT_TRUE(State("poll").ok);
  PublishingState tampered = Saved();
  tampered.account.user_id = 9;
  ASSERT_TRUE(SaveState(state_, tampered));
  Outcome check = State("submit", {"--confirm-submit", "--revision", "2", "--preview-digest", "d"});
  EXPECT_EQ(check.error.code, 4);
  EXPECT_EQ(check.error.message, "投稿账号与当前授权不一致，请重新核对账号");
}

TEST_F(PublishingTest, AStateFileStaysBoundToItsBundleAndTheDraftToItsFiles) {
  SignIn(7);
  ASSERT_TRUE(Upload().ok);
  Write(skill_ / "scripts" / "run.sh", "echo changed\n");
  Outcome changed = Upload();
  EXPECT_EQ(changed.error.code, 4);
  EXPECT_EQ(changed.error.reason, "bundle_changed");
  Write(skill_ / "scripts" / "run.sh", "echo hi\n");
  Write(metadata_,
        R"({"name":"Demo","description":"Cuts clips","license":"MIT","versionLabel":"2.0"})");
  EXPECT_EQ(Upload().error.reason, "bundle_changed");  // the metadata is part of it
  Write(metadata_, kMetadata);
  ASSERT_TRUE(Upload().ok);

  // A fresh state file for the changed folder finds the market's draft
  // already holding other files.
  Write(skill_ / "scripts" / "run.sh", "echo changed\n");
  PublishingState s = Saved();
  s.content_hash.clear();
  s.metadata_hash.clear();
  ASSERT_TRUE(SaveState(state_, s));
  Outcome draft = Upload();
  EXPECT_EQ(draft.error.code, 4);
  EXPECT_EQ(draft.error.reason, "draft_changed");
  EXPECT_EQ(draft.error.message, "服务器草稿文件已改变，请先检查草稿");
}

TEST_F(PublishingTest, MarketRefusalsKeepTheirReasonAndLeaveTheStateAsItWas) {
  SignIn(7);
  auto limited = skillhub::RefusalResponse(429, "rate_limited", "请求过于频繁");
  limited.headers.emplace_back("Retry-After", "17");
  market_.Next("POST submissions/sub-1/validate", limited);
  // The draft's route exists once it is made; the refusal waits for it.
  Outcome o = Upload();
  ASSERT_FALSE(o.ok);
  EXPECT_EQ(o.error.code, 9);
  EXPECT_EQ(o.error.reason, "rate_limited");
  EXPECT_EQ(o.error.message, "请求过于频繁");
  EXPECT_EQ(o.error.retry_after, "17");
  const std::string state = ReadAll(state_);
  EXPECT_EQ(Saved().submission_id, "sub-1");

  auto gone = skillhub::RefusalResponse(404, "not_found", "");
  market_.Next("GET submissions/sub-1/preview", gone);
  Outcome preview = State("preview");
  EXPECT_EQ(preview.error.code, 3);
  EXPECT_EQ(ReadAll(state_), state);

  // The state lock is taken before anything else and given back after.
  std::ofstream(state_ + ".lock").close();
  EXPECT_EQ(State("status").error.reason, "state_locked");
  fs::remove(state_ + ".lock");
  EXPECT_TRUE(State("status").ok);
  EXPECT_FALSE(fs::exists(state_ + ".lock"));
  EXPECT_EQ(State("status").error.reason, "");  // no lock left by the last one
}

TEST(BundleMimeType, UsesTheExtensionAfterTheLastSeparator) {
  struct Case {
    std::string path, type;
  };
  for (const Case& c : std::vector<Case>{{"SKILL.md", "text/markdown"},
                                         {"a/b/notes.TXT", "text/plain"},
                                         {"x.json", "application/json"},
                                         {"img/logo.png", "image/png"},
                                         {"clip.tar.mp4", "video/mp4"},
                                         {"Makefile", "application/octet-stream"},
                                         {"dir.md/run", "application/octet-stream"},
                                         {"dir\\x.md", "text/markdown"},
                                         {"a.", "application/octet-stream"},
                                         {"script.py", "application/octet-stream"}}) {
    EXPECT_EQ(BundleMimeType(c.path), c.type) << c.path;
  }
}

}  // namespace publishing_test
}  // namespace zolvex::skillhubcli
