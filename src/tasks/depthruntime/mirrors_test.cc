// Official address recognition, mirror order and the mirror record.
#include "tasks/depthruntime/mirrors.h"

#include <gtest/gtest.h>

#include "base/kernel/text.h"
#include "tasks/depthruntime/test_support.h"

namespace zolvex::depthruntime {
namespace {

using testing::FakeHttpServer;
using testing::FakeResponse;

// Invented hosts keep these tests independent of the names set in the build. mirror_base is left
// out here; the tests that fetch the record point it at their fake server.
OfficialHosts Hosts() {
  OfficialHosts h;
  h.mirror_host = "mirror.example";
  h.mirror_account = "maker";
  h.bucket = "bucket.example";
  h.update_server = "updates.example";
  h.code_host = "code.example";
  h.code_project = "owner/project";
  h.model_host = "models.example";
  return h;
}

// As long as a SHA-256 in hex, and made of a letter so that ToUpperAscii changes it; a digest of
// digits alone could not show that letter case is ignored.
const std::string kDigest(64, 'a');
constexpr std::string_view kModel = "video_depth_anything_vits.pth";

TEST(ClassifyOfficialDepthURL, KindsAndRefusals) {
  OfficialHosts h = Hosts();
  struct Case {
    std::string url;
    int kind;  // -1: not official
    std::string file;
  };
  // Kinds follow the order of preference, 0 for the mirror to 4 for the model host. The mirror and
  // the code host need the right account or project in the path, not just the host. The file name
  // is the last path segment, percent-decoded and without a trailing slash. Plain http, a user
  // name, a fragment, a query, a port, an empty path, an encoded backslash and a host in upper
  // case are each refused.
  std::vector<Case> cases = {
      {"https://mirror.example/maker/desktop/-/releases/download/x/a.zip", 0, "a.zip"},
      {"https://mirror.example/other/a.zip", -1, ""},
      {"https://bucket.example/any/a%20b.zip", 1, "a b.zip"},
      {"https://updates.example/z/a.zip/", 2, "a.zip"},
      {"https://code.example/owner/project/releases/a.zip", 3, "a.zip"},
      {"https://code.example/owner/other/a.zip", -1, ""},
      {"https://models.example/m/resolve/main/m.pth", 4, "m.pth"},
      {"http://bucket.example/a.zip", -1, ""},
      {"https://user@bucket.example/a.zip", -1, ""},
      {"https://bucket.example/a.zip#x", -1, ""},
      {"https://bucket.example/a.zip?x=1", -1, ""},
      {"https://bucket.example:443/a.zip", -1, ""},
      {"https://bucket.example/", -1, ""},
      {"https://bucket.example/a%5Cb", -1, ""},
      {"https://BUCKET.example/a.zip", -1, ""},
  };
  for (const Case& c : cases) {
    auto got = ClassifyOfficialDepthURL(c.url, h);
    // Refused addresses stop here, as there is no value to look into.
    if (c.kind < 0) {
      EXPECT_FALSE(got) << c.url;
      continue;
    }
    // An assertion, since the next two checks read through got.
    ASSERT_TRUE(got) << c.url;
    EXPECT_EQ(got->kind, c.kind) << c.url;
    EXPECT_EQ(got->file_name, c.file) << c.url;
  }
}

TEST(NormalizeOfficialURLs, ModelListGainsCanonicalPlaces) {
  OfficialHosts h = Hosts();
  // Neither address is a canonical one: the first has the right host but another folder, the
  // second is on the host that comes last.
  std::vector<std::string> given = {"https://bucket.example/other/" + std::string(kModel),
                                    "https://models.example/vda/" + std::string(kModel)};
  // Within one place the canonical address goes before the given one, so given[0] is second. The
  // update server and the release page gain an address though the list named neither, while the
  // model host only keeps what was given. The mirror is absent because no record is passed.
  std::vector<std::string> want = {
      "https://bucket.example/depth-runtime-v2/" + std::string(kModel), given[0],
      "https://updates.example/zolvex/components/depth-runtime-v2/" + std::string(kModel),
      "https://code.example/owner/project/releases/download/v1.5.5/" + std::string(kModel),
      given[1]};
  auto got = NormalizeOfficialURLs(given, 100, kDigest, std::nullopt, h);
  EXPECT_EQ(got, want);
  // A second pass changes nothing.
  EXPECT_EQ(NormalizeOfficialURLs(got, 100, kDigest, std::nullopt, h), want);

  // The record vouches by file name, size and digest together. The call below passes the digest in
  // upper case against the record's lower case, so the match must not depend on case.
  VerificationMap vouched{{std::string(kModel), {100, kDigest}}};
  auto with_mirror = NormalizeOfficialURLs(given, 100, ToUpperAscii(kDigest), vouched, h);
  ASSERT_FALSE(with_mirror.empty());
  EXPECT_EQ(with_mirror.front(),
            "https://mirror.example/maker/desktop/-/releases/download/depth-runtime-v2/" +
                std::string(kModel));
  // The mirror is added in front and replaces nothing: five addresses become six.
  EXPECT_EQ(with_mirror.size(), want.size() + 1);
  // A record with another size does not vouch.
  VerificationMap other{{std::string(kModel), {101, kDigest}}};
  // 101 bytes against 100 is enough to leave the mirror out, even with an equal digest.
  EXPECT_EQ(NormalizeOfficialURLs(given, 100, kDigest, other, h), want);
}

TEST(NormalizeOfficialURLs, MixedOrUnknownListsStayAsGiven) {
  OfficialHosts h = Hosts();
  // The query makes the second address unofficial, which leaves the whole list alone. Its outer
  // spaces must survive too, so a refused list comes back byte for byte.
  std::vector<std::string> query = {"https://bucket.example/a.zip",
                                    " https://bucket.example/a.zip?x "};
  EXPECT_EQ(NormalizeOfficialURLs(query, 1, kDigest, std::nullopt, h), query);
  // One foreign host among official ones is enough to keep the list as given.
  std::vector<std::string> unknown = {"https://bucket.example/a.zip", "https://else.example/a.zip"};
  EXPECT_EQ(NormalizeOfficialURLs(unknown, 1, kDigest, std::nullopt, h), unknown);
  // Both addresses are official but name different files, so there is no single name to build
  // canonical addresses from.
  std::vector<std::string> names = {"https://bucket.example/a.zip", "https://bucket.example/b.zip"};
  EXPECT_EQ(NormalizeOfficialURLs(names, 1, kDigest, std::nullopt, h), names);
  // Without a record the mirror's own address disappears.
  std::vector<std::string> mirror = {
      "https://mirror.example/maker/desktop/-/releases/download/depth-runtime-v2/a.zip"};
  auto got = NormalizeOfficialURLs(mirror, 1, kDigest, std::nullopt, h);
  // Only the absence of the mirror address is checked; addresses of the other places may well have
  // been added.
  EXPECT_EQ(std::count(got.begin(), got.end(), mirror[0]), 0);
}

TEST(NormalizeManifestMirrors, TouchesAddressesOnly) {
  OfficialHosts h = Hosts();
  Manifest m;
  m.version = 2;
  Artifact a;
  a.urls = {"https://bucket.example/x/r.zip"};
  a.size = 9;
  a.sha256 = kDigest;
  // This count and the expanded size below are there to be found unchanged afterwards.
  a.files = 4;
  a.expanded_size = 40;
  // A part has its own file name, r.zip.001, and must get canonical addresses built from that name
  // and not from the archive's.
  a.parts = {{{"https://bucket.example/x/r.zip.001"}, 9, kDigest}};
  m.runtimes["linux-amd64/cpu"] = a;
  EXPECT_TRUE(ManifestHasOfficialDepthURLs(&m, h));
  // A null manifest is a valid question with the answer no.
  EXPECT_FALSE(ManifestHasOfficialDepthURLs(nullptr, h));
  NormalizeManifestMirrors(&m, std::nullopt, h);
  const Artifact& n = m.runtimes["linux-amd64/cpu"];
  EXPECT_EQ(n.urls.front(), "https://bucket.example/depth-runtime-v2/r.zip");
  EXPECT_EQ(n.parts[0].urls.front(), "https://bucket.example/depth-runtime-v2/r.zip.001");
  EXPECT_EQ(n.files, 4);
  EXPECT_EQ(n.expanded_size, 40);
}

// The record cache belongs to the process, so it is cleared both before and after each test;
// otherwise one test's record, or its failure, could answer another's fetch for five minutes.
class MirrorRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetMirrorRecordCache();
    ASSERT_TRUE(net_.Serve(server_));
    hosts_ = Hosts();
    // Only the address the record is fetched from changes. mirror_host keeps its invented name.
    hosts_.mirror_base = "https://" + server_.HostPort();
  }
  void TearDown() override { ResetMirrorRecordCache(); }
  testing::TempDir dir_;
  // Built from dir_'s path, so dir_ has to stay declared above it.
  TestNetwork net_{dir_.path()};
  FakeHttpServer server_;
  OfficialHosts hosts_;
};

TEST_F(MirrorRecordTest, ReadsAssetsAndCachesForFiveMinutes) {
  // The first asset has spaces around its name and an upper-case digest with spaces, all to be
  // cleaned on reading. The second has size 0 and must be dropped without spoiling the first.
  std::string record = R"({"schema":1,"repository":"maker/desktop","version":"depth-runtime-v2",)"
                       R"("verification":"anonymous-resume-sha256","assets":[)"
                       R"({"name":" r.zip ","size":5,"sha256":" )" +
                       ToUpperAscii(kDigest) + R"( "},{"name":"bad","size":0,"sha256":")" +
                       kDigest + R"("}]})";
  server_.SetDefault([&](const testing::FakeRequest& r) {
    EXPECT_EQ(r.Header("Accept"), "application/json");
    EXPECT_EQ(r.Header("User-Agent"), "Zolvex-DepthRuntime");
    return FakeResponse::Text(200, record);
  });
  auto got = FetchVerifiedMirrorAssets(Context::Background(), net_.net(), hosts_);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->at("r.zip").sha256, kDigest);
  EXPECT_EQ(server_.Requests().front().path,
            "/maker/desktop/-/releases/download/depth-runtime-v2/zolvex-depth-mirror.json");
  // The result is ignored; what matters is that the request count stays at 1.
  FetchVerifiedMirrorAssets(Context::Background(), net_.net(), hosts_);
  EXPECT_EQ(server_.RequestCount(), 1u);
  // An entry exactly five minutes old already counts as expired, so the next call asks the server
  // again.
  net_.clock().Advance(std::chrono::minutes(5));
  FetchVerifiedMirrorAssets(Context::Background(), net_.net(), hosts_);
  EXPECT_EQ(server_.RequestCount(), 2u);
}

TEST_F(MirrorRecordTest, WrongRecordGivesNothingAndCancelledCallerLeavesCache) {
  server_.SetDefault([](const auto&) {
    return FakeResponse::Text(200, R"({"schema":2,"repository":"maker/desktop"})");
  });
  EXPECT_FALSE(FetchVerifiedMirrorAssets(Context::Background(), net_.net(), hosts_));
  // The failure itself is cached, so this second call sends no request.
  EXPECT_FALSE(FetchVerifiedMirrorAssets(Context::Background(), net_.net(), hosts_));
  EXPECT_EQ(server_.RequestCount(), 1u);
  // Without this the cached failure would answer both calls below, and neither would show anything
  // about cancelling.
  ResetMirrorRecordCache();
  Context cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  EXPECT_FALSE(FetchVerifiedMirrorAssets(cancelled, net_.net(), hosts_));
  EXPECT_FALSE(FetchVerifiedMirrorAssets(Context::Background(), net_.net(), hosts_));
  // One request came before the reset and one from the last call. Had the cancelled call stored
  // its failure without sending anything, the last call would have been answered from the cache
  // and the count would still be 1.
  EXPECT_EQ(server_.RequestCount(), 2u);
}

}  // namespace
}  // namespace zolvex::depthruntime
