// The skill library and skills market routes over the real skills library
// service on a temporary data folder and SQLite file, with a fake skills
// market on loopback.
#include "app/handler/skill_routes.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "agents/skillhub/market_test_support.h"
#include "agents/skillhub/verify.h"
#include "agents/skills/service.h"
#include "app/handler/extension_routes_test_support.h"
#include "base/kernel/env.h"
#include "base/kernel/environment_names.h"
#include "base/ziparchive/raw_zip_test_support.h"
#include "store/model/workspace_records.h"
#include "store/repository/core/test_store.h"
#include "system/outbound/client.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;
using test::Call;
using test::Multipart;

// Sends requests for the skill library and skills market through a router in process and checks
// the replies, with a real skills service behind the handlers. SetUp builds the network, the
// service, a workspace row and the router in that order, since later pieces take pointers to
// earlier ones. A request goes from Do to the router, a handler and the service, and from there to
// the fake market when the route needs it. Refusals are mostly compared as one string of status,
// reason and message; a plain success reads "200". Tests change the market by setting handlers or
// releases on it, or by calling SetMarketURL again.
class SkillRoutesTest : public repository::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal failure here makes the test body be skipped, so no test runs against a market that
    // did not start.
    ASSERT_TRUE(market_.server().ok());
    // This has to come before SetMarketURL, which copies the raw network pointer into the
    // service's settings.
    network_ = skillhub::MarketTestNetwork(&own_ports_);
    skills_.emplace(skills::Service::New(repo_, dir_.path()));
    model::Workspace w;
    w.id = "ws-1";
    w.name = "main";
    ASSERT_TRUE(repository::Create(repo_, w));
    SetMarketURL(market_.BaseURL());
    routes_.emplace(dir_.path().string());
    // The handlers receive a raw pointer to the service held in the optional, so skills_ must stay
    // filled for as long as the router may be called.
    RegisterDesktopSkillRoutes(*routes_->api, &routes_->services, &*skills_);
  }

  // Builds a fresh settings object on each call, so nothing from an earlier call carries over. The
  // url overwrites any market URL already in env, while other entries, such as trusted signing
  // keys, pass through. Tests call it again midway to change the market under routes that are
  // already registered.
  void SetMarketURL(std::string url, std::map<std::string, std::string, std::less<>> env = {}) {
    skills::MarketSettings settings;
    env[kEnvZolvexSkillhubURL] = std::move(url);
    settings.env = FixedEnv(std::move(env));
    settings.network = network_.get();
    settings.client_version = "v2.4.5";
    // A directory nobody answers at, with caches of this test's own.
    settings.directory_origin = "http://127.0.0.1:1";
    settings.directory_cache = skills::NewSkilldexCache();
    skills_->SetMarketSettings(std::move(settings));
  }

  // The target includes the "/api" prefix and has to be percent-encoded already; it is passed on
  // as given.
  test::Reply Do(std::string method, std::string target, std::string body = "",
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    return Call(routes_->router, std::move(method), std::move(target), std::move(body),
                std::move(headers));
  }

  // A Markdown skill made through POST "/skills"; its id.
  std::string CreateSkill(std::string name = "分镜助手") {
    bj::object body{{"skillName", name},
                    {"description", "把剧本拆成镜头"},
                    {"instruction", "# 分镜\n逐场拆分镜头。\n"},
                    {"tag", "drama"}};
    auto reply = Do("POST", "/api/skills", bj::serialize(body));
    // EXPECT is used because gtest's ASSERT macros return void and cannot stand in a function that
    // returns a string. An empty id reports the failure instead, so a caller that needs the skill
    // checks for it.
    EXPECT_EQ(reply.status, 200) << reply.body;
    if (reply.status != 200) return "";
    return std::string(reply.Data().at("skill").at("skillId").as_string());
  }

  // Members are destroyed in reverse order: the router goes first, then the service it points to,
  // then the network the service uses, and the market last. Reordering these declarations would
  // leave pointers to destroyed objects during teardown.
  skillhub::FakeMarket market_;
  outbound::OwnPorts own_ports_;
  std::unique_ptr<outbound::Network> network_;
  std::optional<skills::Service> skills_;
  std::optional<test::ExtensionRouter> routes_;
};

TEST_F(SkillRoutesTest, ListingChecksItsQuery) {
  // Zero, negative and non-numeric numbers are refused, whereas an empty scope or sort counts as
  // not given.
  struct Case {
    std::string query, want;
  } cases[] = {
      {"?page=0", "400 invalid_argument page 必须是正整数"},
      {"?page=-2", "400 invalid_argument page 必须是正整数"},
      {"?pageSize=abc", "400 invalid_argument pageSize 必须是正整数"},
      {"?pageSize=500", "200"},
      {"?scope=&sort=", "200"},
      {"", "200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(Do("GET", "/api/skills" + c.query).Outcome(), c.want);
  }
  // Too large a page size is lowered instead of refused: 500 is asked for and the reply reports
  // 80. The page was left out and comes back as 1.
  auto wide = Do("GET", "/api/skills?pageSize=500&scope=mine");
  ASSERT_EQ(wide.status, 200) << wide.body;
  EXPECT_EQ(wide.Data().at("pageSize").as_int64(), 80);
  EXPECT_EQ(wide.Data().at("page").as_int64(), 1);
}

TEST_F(SkillRoutesTest, AMissingSkillIsABadRequestNotANotFound) {
  // The raw file request names a plausible path, so the refusal is about the skill and not about
  // the path. A client can tell this 400 from others only by its message.
  for (std::string target :
       {"/api/skills/nope", "/api/skills/nope/files", "/api/skills/nope/file/raw?path=SKILL.md"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(Do("GET", target).Outcome(), "400 invalid_argument 技能不存在或已删除");
  }
  EXPECT_EQ(Do("DELETE", "/api/skills/nope").Outcome(), "400 invalid_argument 技能不存在或已删除");
}

// Walks one skill through its life. The steps depend on each other: removing it from the added
// list must leave the skill itself in place for the later reads, and the real deletion comes last.
TEST_F(SkillRoutesTest, CreateReadMarkAndDelete) {
  std::string id = CreateSkill();
  ASSERT_FALSE(id.empty());
  // "/skills/added" is its own route, not a skill id.
  auto added = Do("GET", "/api/skills/added");
  ASSERT_EQ(added.status, 200) << added.body;
  // A newly created skill is on the added list without a separate request, so one entry is
  // expected before the removal below.
  ASSERT_EQ(added.Data().at("skills").as_array().size(), 1u);
  EXPECT_EQ(Do("DELETE", "/api/skills/" + id + "/add").Data().at("skill").at("isAdded"), false);
  EXPECT_TRUE(Do("GET", "/api/skills/added").Data().at("skills").as_array().empty());
  EXPECT_EQ(Do("POST", "/api/skills/" + id + "/like").Data().at("skill").at("isLike"), true);

  auto files = Do("GET", "/api/skills/" + id + "/files");
  ASSERT_EQ(files.status, 200) << files.body;
  ASSERT_FALSE(files.Data().at("files").as_array().empty());
  // The path comes from the listing, not from a constant. It is put unescaped into the query and
  // the expected header, which works only while the name has no characters that need encoding.
  std::string path(files.Data().at("files").as_array()[0].at("path").as_string());

  auto raw = Do("GET", "/api/skills/" + id + "/file/raw?path=" + path);
  ASSERT_EQ(raw.status, 200) << raw.body;
  EXPECT_NE(raw.body.find("逐场拆分镜头"), std::string::npos);
  // The file's content comes from a user, so the headers matter as much as the body: no-store
  // keeps it out of caches, nosniff stops a browser from guessing another type, and the sandbox
  // policy keeps an opened document from running scripts.
  EXPECT_EQ(raw.headers.Get("Cache-Control"), "private, no-store");
  EXPECT_EQ(raw.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(raw.headers.Get("Content-Security-Policy"), "default-src 'none'; sandbox");
  // The name is sent twice, as a plain filename and in the extended UTF-8 form. For a plain ASCII
  // name both hold the same text, which is why path is used unchanged in both places.
  EXPECT_EQ(raw.headers.Get("Content-Disposition"),
            "inline; filename=\"" + path + "\"; filename*=UTF-8''" + path);
  // A path that climbs out of the skill's folder gets its own refusal, different from the one for
  // a missing skill.
  EXPECT_EQ(Do("GET", "/api/skills/" + id + "/file/raw?path=../x").Outcome(),
            "400 invalid_argument 技能文件路径越界或包含禁止目录");

  auto bundle = Do("GET", "/api/skills/" + id + "/bundle");
  ASSERT_EQ(bundle.status, 200) << bundle.body;
  EXPECT_EQ(bundle.headers.Get("Cache-Control"), "private, no-store");
  EXPECT_EQ(bundle.Data().at("bundle").at("skillId").as_string(), id);

  // The search words are percent-encoded UTF-8, so a hit also shows that the route decodes the
  // query before it searches.
  auto hits = Do("GET", "/api/skills/" + id + "/search?q=" + "%E9%95%9C%E5%A4%B4");
  ASSERT_EQ(hits.status, 200) << hits.body;
  EXPECT_FALSE(hits.Data().at("results").as_array().empty());

  auto edited = Do(
      "PUT", "/api/skills/" + id,
      R"({"skillName":"分镜助手二","description":"新简介","instruction":"# 新\n","tag":"drama"})");
  ASSERT_EQ(edited.status, 200) << edited.body;
  EXPECT_EQ(edited.Data().at("skill").at("skillName"), "分镜助手二");

  auto deleted = Do("DELETE", "/api/skills/" + id);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  // The whole object is compared, so an extra field in the reply would fail too. Reading the skill
  // afterwards gives the same answer as an id that was never there.
  EXPECT_EQ(deleted.Data(), (bj::object{{"deleted", true}}));
  EXPECT_EQ(Do("GET", "/api/skills/" + id).Outcome(), "400 invalid_argument 技能不存在或已删除");
}

TEST_F(SkillRoutesTest, MutationBodiesAreBoundedAndTyped) {
  // The instruction alone is 1048576 + 16 = 1048592 bytes, so the body is over 1 MiB whatever the
  // other fields add.
  std::string huge = R"({"skillName":"a","description":"b","tag":"drama","instruction":")" +
                     std::string((1 << 20) + 16, 'x') + "\"}";
  // Oversized, empty, non-object and wrongly typed bodies share one message. The last case has the
  // right types and gets past that step, so the empty name is refused with a message of its own.
  struct Case {
    std::string body, want;
  } cases[] = {
      {huge, "400 invalid_argument 技能数据格式无效"},
      {"", "400 invalid_argument 技能数据格式无效"},
      {"[1]", "400 invalid_argument 技能数据格式无效"},
      {R"({"skillName":7})", "400 invalid_argument 技能数据格式无效"},
      {R"({"showcaseMedia":"x"})", "400 invalid_argument 技能数据格式无效"},
      {R"({"skillName":"","description":"b","instruction":"c","tag":"drama"})",
       "400 invalid_argument 技能名称必须为 1-80 个字符"},
  };
  for (const auto& c : cases) {
    // The trace is cut to 60 bytes because the first body is more than a megabyte long.
    SCOPED_TRACE(c.body.substr(0, 60));
    EXPECT_EQ(Do("POST", "/api/skills", c.body).Outcome(), c.want);
  }
  // None of the refused bodies may leave a skill behind.
  EXPECT_EQ(Do("GET", "/api/skills?scope=mine").Data().at("totalCount"), 0);

  // This body is refused at about 40 KB, far below the size tried for a created skill, with the
  // same message as an empty body.
  std::string long_github = R"({"url":")" + std::string(40000, 'a') + "\"}";
  EXPECT_EQ(Do("POST", "/api/skills/install/github", long_github).Outcome(),
            "400 invalid_argument GitHub 技能数据格式无效");
  EXPECT_EQ(Do("POST", "/api/skills/install/github", "").Outcome(),
            "400 invalid_argument GitHub 技能数据格式无效");
  // A string is not converted to a boolean here, unlike the form field of an upload, where text is
  // the only possible type.
  EXPECT_EQ(Do("POST", "/api/skills/install/github", R"({"isPrivate":"yes"})").Outcome(),
            "400 invalid_argument GitHub 技能数据格式无效");
}

TEST_F(SkillRoutesTest, UploadsTakeTheirTypeFromTheFieldOrTheName) {
  // The front matter supplies the name and description, as the uploads that succeed send neither
  // as a form field.
  const std::string md = "---\nname: upload-md\ndescription: 上传的技能\n---\n# 上传\n";
  // The file name's extension is matched without regard to case. A sourceType field is trimmed,
  // matched the same way and wins over the name: " Markdown " makes "notes.bin" acceptable.
  // Without the field, an unknown extension is refused even when the content is valid Markdown.
  struct Case {
    Multipart form;
    std::string want;
  } cases[] = {
      {Multipart().File("file", "notes.MD", md), "200"},
      {Multipart().Field("sourceType", " Markdown ").File("file", "notes.bin", md), "200"},
      {Multipart().File("file", "skill.tar.gz", md),
       "400 invalid_argument 技能文件仅支持 Markdown 或 ZIP"},
      {Multipart().Field("isPrivate", "yes").File("file", "notes.md", md),
       "400 invalid_argument isPrivate 必须是布尔值"},
      {Multipart().Field("name", "x"), "400 invalid_argument 请选择 Markdown 或 ZIP 技能文件"},
      // An entry whose data holds more than the size its headers declare.
      {Multipart().File("file", "skill.zip",
                        ziparchive::RawZip({ziparchive::RawMember("SKILL.md", md).Declared(3)})),
       "400 invalid_argument 技能包中的文件 \"SKILL.md\" "
       "已损坏或与记录的大小不符，请重新打包后再上传"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Do("POST", "/api/skills/install", c.form.Done(), c.form.Headers()).Outcome(), c.want);
  }
  // "1" is accepted as true where "yes" was refused above. No sourceType is sent, so the
  // "markdown" in the reply was worked out from the ".md" name.
  Multipart priv;
  priv.Field("isPrivate", "1").File("file", "notes.md", md);
  auto made = Do("POST", "/api/skills/install", priv.Done(), priv.Headers());
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.Data().at("skill").at("isPrivate"), true);
  EXPECT_EQ(made.Data().at("skill").at("sourceType"), "markdown");
  // Not a form at all.
  EXPECT_EQ(Do("POST", "/api/skills/install", md, {{"Content-Type", "text/markdown"}}).Outcome(),
            "400 invalid_argument 请选择 Markdown 或 ZIP 技能文件");
}

TEST_F(SkillRoutesTest, UploadsOverTheCapAreRefused) {
  // One body, built in place: the cap is 201 MiB.
  Multipart form;
  std::string body =
      "--" + form.boundary +
      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.md\"\r\n\r\n";
  // 201 * 1048576 = 210763776. Subtracting the size of the part header already in place makes the
  // body exactly 10 bytes longer than the cap, before the closing boundary adds a little more.
  body.append(210763776 + 10 - body.size(), 'x');
  body += "\r\n--" + form.boundary + "--\r\n";
  // The body is moved to avoid a second copy of some 200 MB. The refusal reads the same as for a
  // form without a file.
  EXPECT_EQ(Do("POST", "/api/skills/install", std::move(body), form.Headers()).Outcome(),
            "400 invalid_argument 请选择 Markdown 或 ZIP 技能文件");
  EXPECT_EQ(Do("GET", "/api/skills?scope=mine").Data().at("totalCount"), 0);
}

// The result has three states: true, false, and empty for a word that is not understood. Blank
// text is false and not an error, so a field left blank means "no".
TEST(ParseOptionalBoolTest, Words) {
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True", " true "}) {
    // value_or(false) turns an empty result into a failed comparison, so a rejected word is
    // reported here as well.
    EXPECT_EQ(ParseOptionalBool(yes).value_or(false), true) << yes;
  }
  for (const char* no : {"", "  ", "0", "f", "F", "FALSE", "false", "False"}) {
    auto v = ParseOptionalBool(no);
    // The check has to be fatal, because the next line dereferences the result.
    ASSERT_TRUE(v) << no;
    EXPECT_FALSE(*v) << no;
  }
  // Only certain spellings count, not any mix of case: "TRUE" and "True" are accepted above, but
  // "tRUE" is not.
  for (const char* bad : {"yes", "on", "tRUE", "2"}) EXPECT_FALSE(ParseOptionalBool(bad)) << bad;
}

// ---- the market ----

TEST_F(SkillRoutesTest, MarketFailuresKeepTheMarketsStatusReasonAndWait) {
  // The route's "releases/s1/r1" becomes "skills/s1/releases/r1" under the market's base path, so
  // the handlers are set on the second form.
  const std::string base = skillhub::FakeMarket::kBasePath;
  market_.server().Handle(base + "/skills/s1/releases/r1", [](const testing::FakeRequest&) {
    auto r = skillhub::RefusalResponse(429, "rate_limited", "请求太频繁");
    r.headers.emplace_back("Retry-After", "30");
    return r;
  });
  market_.server().Handle(base + "/skills/s1/releases/r2", [](const testing::FakeRequest&) {
    return testing::FakeResponse::Text(200, R"({"success":false})");
  });
  market_.server().Handle(base + "/skills/s1/releases/r3", [](const testing::FakeRequest&) {
    return skillhub::RefusalResponse(418, "teapot", "");
  });

  // The market's status, message, reason and waiting time all reach the client. The JSON is
  // compared whole, which also shows that no "data" field is added.
  auto limited = Do("GET", "/api/skills/market/releases/s1/r1");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.headers.Get("Retry-After"), "30");
  EXPECT_EQ(limited.json, bj::parse(R"({"code":429,"msg":"请求太频繁","reason":"rate_limited"})"));

  // The market answered 200 but reported failure in the body. Passing the 200 on would look like a
  // success, so the client gets 502, and no waiting time is made up.
  auto soft = Do("GET", "/api/skills/market/releases/s1/r2");
  EXPECT_EQ(soft.status, 502);
  EXPECT_EQ(soft.json.at("code"), 502);
  EXPECT_FALSE(soft.json.as_object().contains("data"));
  EXPECT_EQ(soft.headers.Get("Retry-After"), "");

  // The market sent an empty message, so the reason is used as the text.
  auto bare = Do("GET", "/api/skills/market/releases/s1/r3");
  EXPECT_EQ(bare.json, bj::parse(R"({"code":418,"msg":"teapot","reason":"teapot"})"));

  // The skills service's own refusals keep the envelope.
  auto bad_id = Do("GET", "/api/skills/market/releases/..x/r1");
  EXPECT_EQ(bad_id.status, 400);
  EXPECT_TRUE(bad_id.json.as_object().contains("data"));

  // A market that cannot be reached is told apart from one that refuses: the status is 503 and the
  // reason names the market.
  SetMarketURL("http://127.0.0.1:1/api");
  auto gone = Do("GET", "/api/skills/market/releases/s1/r1");
  EXPECT_EQ(gone.status, 503);
  EXPECT_EQ(gone.json.at("reason"), "market_unavailable");
}

// Every refusal of the signature check reaches the page with its own text
// and a status that is not a server failure, on reading a release and on
// installing it; nothing is installed.
TEST_F(SkillRoutesTest, ReleaseSignatureRefusalsSayWhy) {
  // Only signer's keys are put in the trusted set below; stranger stands for a valid signer that
  // this installation does not trust.
  skillhub::TestSigner signer;
  skillhub::TestSigner stranger;
  skillhub::Release r = skillhub::SampleRelease();
  r.download_url = "archives/s1-r1.zip";

  // The attestation is made over a release with another digest and then attached to r. The
  // signature itself is genuine, so only comparing the signed content with the release can find
  // the mismatch.
  skillhub::Release other_digest = r;
  other_digest.archive_sha256 = std::string(64, 'd');
  skillhub::Release swapped = r;
  swapped.attestation = signer.AttestPayload(skillhub::ReleaseJsonText(other_digest));
  // The algorithm is changed after signing, so the key and signature are still those of a trusted
  // signer.
  skillhub::Release other_algorithm = signer.Signed(r);
  other_algorithm.attestation->algorithm = "RSA";
  skillhub::Release other_key = stranger.Signed(r);

  const std::string keys = signer.KeySet();
  // The two prefixes separate whose side is at fault: 409 when the release fails the check, 412
  // when the configured keys are missing or unreadable.
  const std::string unverified = "409 skill_release_unverified ";
  const std::string bad_keys = "412 skill_trusted_keys_invalid ";
  // Requiring signatures without configuring keys is reported as a key problem, even though the
  // release is unsigned too. The stranger's release fails at the signature and not at the key id,
  // whereas "k9" is not found among the trusted keys at all.
  struct Case {
    const char* name;
    skillhub::Release release;
    std::map<std::string, std::string, std::less<>> env;
    std::string want;
  } cases[] = {
      {"another archive digest",
       swapped,
       {{kEnvZolvexSkillhubTrustedKeys, keys}},
       unverified + "技能版本内容与签名不符"},
      {"unsigned where signatures are required",
       r,
       {{kEnvZolvexSkillhubRequireSignature, "true"}},
       bad_keys + "尚未配置技能市场验签公钥"},
      {"unsigned beside trusted keys",
       r,
       {{kEnvZolvexSkillhubTrustedKeys, keys}},
       unverified + "技能版本缺少可信签名"},
      {"unknown key id",
       signer.Signed(r, "k9"),
       {{kEnvZolvexSkillhubTrustedKeys, keys}},
       unverified + "技能版本的签名密钥不受信任"},
      {"another key's signature",
       other_key,
       {{kEnvZolvexSkillhubTrustedKeys, keys}},
       unverified + "技能版本签名校验失败"},
      {"unsupported algorithm",
       other_algorithm,
       {{kEnvZolvexSkillhubTrustedKeys, keys}},
       unverified + "技能版本缺少可信签名"},
      {"trusted keys that are not JSON",
       signer.Signed(r),
       {{kEnvZolvexSkillhubTrustedKeys, "k1=abc"}},
       bad_keys + "技能市场验签公钥配置无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both the release and the settings are replaced for each case, so keys from the previous one
    // cannot influence the result.
    market_.PutRelease(c.release);
    SetMarketURL(market_.BaseURL(), c.env);
    EXPECT_EQ(Do("GET", "/api/skills/market/releases/s1/r1").Outcome(), c.want);
    EXPECT_EQ(
        Do("POST", "/api/skills/market/install", R"({"skillId":"s1","releaseId":"r1"})").Outcome(),
        c.want);
  }
  // Counted in the database directly, so a row would be found even if the listing route did not
  // show it.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM skills WHERE source_type = 'market'"), 0);
}

// The requests in the first part are wrong in themselves and must be refused without contacting
// the market. An absent "confirmed" is treated like false, and an overlong digest gets the same
// message as a missing confirmation.
TEST_F(SkillRoutesTest, MarketPagingAndRangesAreReadBeforeTheMarket) {
  EXPECT_EQ(Do("GET", "/api/skills/market/releases/s1/r1/file?path=a.md&offset=12x").Outcome(),
            "400 invalid_argument 文件读取范围无效");
  EXPECT_EQ(
      Do("POST", "/api/skills/market/publish-plans/x/upload", R"({"confirmed":false})").Outcome(),
      "400 invalid_argument 请先确认本次上传的文件");
  EXPECT_EQ(Do("POST", "/api/skills/market/publish-plans/x/upload", "{}").Outcome(),
            "400 invalid_argument 请先确认本次上传的文件");
  EXPECT_EQ(Do("POST", "/api/skills/market/publish-plans/x/upload",
               R"({"confirmed":true,"archiveSha256":")" + std::string(5000, 'a') + "\"}")
                .Outcome(),
            "400 invalid_argument 请先确认本次上传的文件");
  EXPECT_EQ(
      Do("POST", "/api/skills/market/publish-plans/x/submit", R"({"confirmed":"yes"})").Outcome(),
      "400 invalid_argument 请先确认本次公开的内容");
  EXPECT_EQ(Do("POST", "/api/skills/market/install", "nope").Outcome(),
            "400 invalid_argument 请选择技能版本");
  // This count must be taken before the catalog request below, which does reach the market.
  EXPECT_EQ(market_.RequestCount(), 0u);

  (void)Do("GET", "/api/skills/market/catalog?page=-3&pageSize=500&q=x");
  ASSERT_TRUE(market_.server().WaitForRequests(1));
  std::string query = market_.server().Requests().back().query;
  EXPECT_NE(query.find("page=1"), std::string::npos) << query;
  EXPECT_NE(query.find("pageSize=20"), std::string::npos) << query;
}

TEST_F(SkillRoutesTest, PublishingAndThePublicDirectoryReachTheLibrary) {
  // Signed out: the poll asks the market nothing, the submission list needs
  // a sign-in.
  auto polled = Do("GET", "/api/skills/market/authorization");
  ASSERT_EQ(polled.status, 200) << polled.body;
  EXPECT_EQ(polled.json.at("data").at("connected"), false);
  EXPECT_EQ(polled.json.at("data").at("websiteUrl").as_string(),
            "http://" + market_.server().HostPort() + "/skills");
  EXPECT_EQ(Do("GET", "/api/skills/market/submissions").Outcome(),
            "401 publishing_authorization_required 请先连接技能投稿账号");
  EXPECT_EQ(Do("DELETE", "/api/skills/market/authorization").json.at("data").at("connected"),
            false);

  // Plans: none yet, refusals carry the library's reasons, a plan is read
  // back by its id.
  EXPECT_EQ(Do("GET", "/api/skills/market/publish-plans").json.at("data").at("plans"), bj::array{});
  EXPECT_EQ(Do("GET", "/api/skills/market/publish-plans/a.b").Outcome(),
            "400 invalid_argument 投稿草稿编号无效");
  const std::string id = CreateSkill();
  // The skill exists, but without metadata there is no licence. The next request sends metadata as
  // a string, which gets a different message.
  EXPECT_EQ(
      Do("POST", "/api/skills/market/publish-plans", bj::serialize(bj::object{{"skillId", id}}))
          .Outcome(),
      "400 invalid_argument 请为投稿选择许可证");
  EXPECT_EQ(Do("POST", "/api/skills/market/publish-plans", R"({"metadata":"x"})").Outcome(),
            "400 invalid_argument 请填写投稿信息");
  auto prepared = Do("POST", "/api/skills/market/publish-plans",
                     bj::serialize(bj::object{{"skillId", id},
                                              {"publicationTarget", "new"},
                                              {"metadata", bj::object{{"license", "MIT"}}}}));
  ASSERT_EQ(prepared.status, 200) << prepared.body;
  // This is a reference into prepared, which therefore has to stay alive and unchanged until the
  // last comparison below.
  const bj::value& plan = prepared.json.at("data").at("plan");
  EXPECT_EQ(plan.at("status"), "awaiting_upload_confirmation");
  const std::string plan_id(plan.at("planId").as_string());
  auto read = Do("GET", "/api/skills/market/publish-plans/" + plan_id);
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(read.json.at("data").at("plan").at("archiveSha256"), plan.at("archiveSha256"));
  // The confirmation has to name the digest of the archive that was prepared. "00" does not match,
  // so the upload stops with a conflict before anything is sent.
  EXPECT_EQ(Do("POST", "/api/skills/market/publish-plans/" + plan_id + "/upload",
               R"({"confirmed":true,"archiveSha256":"00"})")
                .Outcome(),
            "409 conflict 待上传文件已变化，请重新确认");

  // The directory is down: the snapshot stands in.
  auto listed = Do("GET", "/api/skills/market/public?q=");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.json.at("data").at("fallback"), true);
  EXPECT_EQ(listed.json.at("data").at("total"), 60);
  // An id with no description available gives an empty object, not an error.
  auto about = Do("POST", "/api/skills/market/public/about", R"({"ids":["a/b"]})");
  ASSERT_EQ(about.status, 200) << about.body;
  EXPECT_EQ(about.json.at("data").at("about"), bj::object{});
  // Covers the whole test: preparing and reading a plan, and the refused upload, need no request
  // to the market.
  EXPECT_EQ(market_.RequestCount(), 0u);
}

TEST_F(SkillRoutesTest, AnOwnerThatCannotBeResolvedStopsEveryRoute) {
  // From here on the owner lookup fails, and library and market routes alike must stop with 401
  // before doing any work.
  routes_->scope.FailOwner(true);
  for (std::string target : {"/api/skills/market/search?q=x", "/api/skills/market/catalog",
                             "/api/skills", "/api/skills/added"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(Do("GET", target).Outcome(), "401 unauthorized 请先登录");
  }
  EXPECT_EQ(market_.RequestCount(), 0u);
}

TEST(SkillRoutesUnavailableTest, WithoutTheServiceEveryPathAnswers503) {
  test::ExtensionRouter routes("/tmp");
  // The routes are registered even without a service, so a client gets 503 and not the 404 of an
  // unknown path.
  RegisterDesktopSkillRoutes(*routes.api, &routes.services, nullptr);
  for (std::string target : {"/api/skills", "/api/skills/x/file", "/api/skills/market/search"}) {
    EXPECT_EQ(Call(routes.router, "GET", target).status, 503) << target;
  }
}

}  // namespace
}  // namespace zolvex::handler
