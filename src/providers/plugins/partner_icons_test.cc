// Partner logos: the SVG allow-list check, the kind of fetched bytes, the
// failure back-off, serving cached files from a real data folder, and the
// fetch from a logo host over TLS on loopback on the fake clock.
#include "providers/plugins/partner_icons.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/kernel/app_error.h"
#include "base/kernel/files.h"
#include "base/kernel/time_text.h"
#include "base/testing/gate.h"
#include "providers/plugins/partner_test_support.h"
#include "providers/plugins/plugins_test_support.h"
#include "providers/plugins/service.h"

namespace zolvex::plugins {
namespace {

namespace fs = std::filesystem;

std::string Svg(std::string_view inner, std::string_view attrs = "") {
  return R"(<svg xmlns="http://www.w3.org/2000/svg")" + std::string(attrs) + ">" +
         std::string(inner) + "</svg>";
}

// The root is level 1 and the loop starts there, so Nested(32) is one <svg> around 31 groups.
std::string Nested(int levels) {
  std::string open, close;
  for (int i = 1; i < levels; ++i) {
    open += "<g>";
    close += "</g>";
  }
  return Svg(open + close);
}

// Each refused case breaks one rule, so a failure points at the check that changed. Accepted and
// refused neighbours, such as 32 and 33 levels, fix the limits from both sides.
TEST(PartnerIconTest, TheSvgCheckAllowsOnlyPlainSameDocumentShapes) {
  struct Case {
    std::string svg;
    bool ok;
  };
  // Declaring xlink is allowed in itself. The cases use it to show that the refusal comes from the
  // href and not from the declaration.
  const std::string xlink = R"( xmlns:xlink="http://www.w3.org/1999/xlink")";
  const std::vector<Case> cases = {
      {R"(<?xml version="1.0" encoding="UTF-8"?>)" +
           Svg(R"(<!-- c --><title>t</title><defs><linearGradient id="a"><stop offset="0"/>)"
               R"(</linearGradient></defs><rect fill=" url( #a ) " width="4"/>)"),
       true},
      {Svg("<path d='M0 0'/>", xlink), true},
      {Nested(32), true},
      {Nested(33), false},
      {"<g xmlns=\"http://www.w3.org/2000/svg\"/>", false},
      {Svg("", " onload='x()'"), false},
      {Svg("<rect onClick='x'/>"), false},
      {Svg("<rect style='fill:red'/>"), false},
      {Svg("<rect href='#a'/>"), false},
      {Svg("<rect xlink:href='#a'/>", xlink), false},
      {Svg("<rect xlink:href='#a'/>"), false},  // unbound prefix
      {Svg("<rect fill='url(http://x)'/>"), false},
      {Svg("<rect fill='url(a)'/>"), false},
      {Svg("<rect fill='a//b'/>"), false},
      {Svg("<rect fill='a&lt;b'/>"), false},
      {Svg("<script>1</script>"), false},
      {Svg("<image/>"), false},
      {Svg("<use/>"), false},
      {Svg("<foreignObject/>"), false},
      {Svg("<text>x</text>"), false},
      {Svg("", R"( xmlns:x="urn:x")"), false},
      {"<svg xmlns=\"http://example.com/\"/>", false},
      {"<!DOCTYPE svg>" + Svg(""), false},
      {"<?xml-stylesheet href='a'?>" + Svg(""), false},
      {R"(<?xml version="1.0" encoding="ISO-8859-1"?>)" + Svg(""), false},
      {Svg("<rect>"), false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidSanitizedPartnerSVG(c.svg), c.ok) << c.svg;
  // Well-formed and made of allowed parts only, so nothing but the size can refuse it: the comment
  // text alone fills the whole limit and the tags push it over.
  std::string big = Svg("<!--" + std::string(kPartnerIconMaxBytes, 'x') + "-->");
  EXPECT_FALSE(ValidSanitizedPartnerSVG(big));
}

TEST(PartnerIconTest, KindFollowsTheDeclaredTypeThenTheBytes) {
  // The signature followed by text is enough, as the pictures are recognised by their first bytes
  // and not decoded.
  const std::string png = "\x89PNG\r\n\x1a\nrest";
  const std::string svg = Svg("<rect/>");
  struct Case {
    std::string type, bytes, ext;
  };
  // An expected extension of "" means refused. The WebP case passes its length of 16 explicitly,
  // because the literal holds zero bytes at which a plain C string would end.
  const std::vector<Case> cases = {
      {"image/png", "not a png at all", ".png"},
      {"application/octet-stream", png, ".png"},
      {"", "\xff\xd8\xff\xe0", ".jpg"},
      {"", std::string("RIFF\0\0\0\0WEBPVP8 ", 16), ".webp"},
      {"text/plain", R"(  <SVG xmlns="http://www.w3.org/2000/svg"><rect/></SVG>)", ".svg"},
      {"image/svg+xml; charset=utf-8", svg, ".svg"},
      {"text/plain", "<?xml version=\"1.0\"?>" + svg, ".svg"},
      {"image/svg+xml", Svg("<script/>"), ""},
      {"text/plain", "hello", ""},
  };
  for (const Case& c : cases) {
    auto kind = PartnerIconExtAndType(c.type, c.bytes);
    EXPECT_EQ(kind ? kind->ext : "", c.ext) << c.type << " " << c.bytes;
  }
  // The known SHA-256 of "abc" cut to its first 32 digits, which fixes both the length and the
  // digit order that cached file names depend on.
  EXPECT_EQ(PartnerIconContentHash("abc"), "ba7816bf8f01cfea414140de5dae2223");
}

TEST(PartnerIconTest, FailuresBackOffByCountForTheSameAddressAndStamp) {
  const TimePoint failed = TimePoint(std::chrono::seconds(1'700'000'000));
  // Failed at the same second as `failed` above, so each wait can be measured from that point. The
  // count is filled in by the loop.
  PartnerIconIndexEntry row{"https://a/logo.png", "s1", "", "", 1'700'000'000, 0};
  // Pairs of failure count and minutes. The fifth wait would be 120 << 4 = 1920 seconds, or 32
  // minutes, without the cap at 30, and the count of 9 shows that the wait stops growing.
  const std::vector<std::pair<int, int>> waits = {{1, 2},  {2, 4},  {3, 8},
                                                  {4, 16}, {5, 30}, {9, 30}};
  for (auto [count, minutes] : waits) {
    row.fail_count = count;
    const TimePoint end = failed + std::chrono::minutes(minutes);
    // Both sides of the limit are checked: one second before the end still waits, and the end
    // itself does not.
    EXPECT_TRUE(PartnerIconFailureBackedOff(row.icon_url, "s1", end - std::chrono::seconds(1), row))
        << count;
    EXPECT_FALSE(PartnerIconFailureBackedOff(row.icon_url, "s1", end, row)) << count;
  }
  // The loop left the count at 9 and `failed` lies inside the wait, so only the changed stamp, and
  // then the changed address, can lift the back-off here.
  EXPECT_FALSE(PartnerIconFailureBackedOff(row.icon_url, "s2", failed, row));
  EXPECT_FALSE(PartnerIconFailureBackedOff("https://b/logo.png", "s1", failed, row));
  // Time, address and stamp all match now; a count of zero alone means that there is no failure to
  // wait for.
  row.fail_count = 0;
  EXPECT_FALSE(PartnerIconFailureBackedOff(row.icon_url, "s1", failed, row));
}

class PartnerIconFileTest : public RuntimeTest {};

TEST_F(PartnerIconFileTest, CachedLogosAreServedByDigestOrByTheIndex) {
  auto rt = Open();
  ASSERT_TRUE(rt);
  Service svc(rt.get(), store_, clock_);
  const fs::path dir = DataDir() / "plugins" / "partner-icons";
  const std::string digest = "0123456789abcdef0123456789abcdef";
  // Two files for one id, with a digest of 32 digits and one of 24, the two ends of the accepted
  // length. Only the first is named in the index.
  WriteText(dir / ("zolvex-plugin-nova-" + digest + ".svg"), Svg("<rect/>"));
  WriteText(dir / "zolvex-plugin-nova-0123456789abcdef01234567.png", "png");
  // The row leaves out the stamp, the extension and the failure fields, which are read as empty or
  // zero. The digest is all that serving by the index needs.
  WriteText(dir / "index.json",
            R"({"zolvex-plugin-nova":{"iconUrl":"https://a","contentHash":")" + digest + R"("}})");

  // Turns either outcome into one line, the file name and type or the status, reason and message,
  // so that each expectation below compares a single text.
  auto text = [&](std::string_view id, std::string_view v) -> std::string {
    auto got = svc.ResolvePartnerIconFile(id, v);
    if (got) return fs::path(got->first).filename().string() + " " + got->second;
    const AppError* a = FindAppError(got.error());
    return a ? std::to_string(a->status) + " " + a->reason + " " + a->message : got.error().Text();
  };
  const std::string svg = "zolvex-plugin-nova-" + digest + ".svg image/svg+xml";
  // Blanks around both arguments are trimmed and the digest is lower-cased before the lookup; the
  // pattern itself takes no capital letters.
  EXPECT_EQ(text(" zolvex-plugin-nova ", " 0123456789ABCDEF0123456789ABCDEF "), svg);
  // Without a version the digest comes from the index row.
  EXPECT_EQ(text("zolvex-plugin-nova", ""), svg);
  // The file is found by its name alone, so a digest that the index does not mention is still
  // served.
  EXPECT_EQ(text("zolvex-plugin-nova", "0123456789abcdef01234567"),
            "zolvex-plugin-nova-0123456789abcdef01234567.png image/png");
  const std::string missing = "404 partner_icon_not_found 未找到合作伙伴图标";
  EXPECT_EQ(text("zolvex-plugin-nova", "0123456789abcdef0123"), missing);  // 20 digits
  // Well formed, but no file carries this digest.
  EXPECT_EQ(text("zolvex-plugin-nova", "ffffffffffffffffffffffffffffffff"), missing);
  // The digest exists, though under another id. The id is part of the file name, so a digest alone
  // opens nothing.
  EXPECT_EQ(text("other-plugin", digest), missing);
  // No version and no row in the index: the digest is then empty, which matches no file.
  EXPECT_EQ(text("zolvex-plugin-sol", ""), missing);
}

class PartnerIconFetchTest : public PartnerHostTest {
 protected:
  void SetUp() override {
    PartnerHostTest::SetUp();
    Start();
  }
  // Every refresh goes through the real service, so the index and the files it leaves behind can
  // be checked afterwards.
  std::string Refresh(std::string_view id, std::string_view address, std::string_view stamp) {
    return Svc().RefreshPartnerIcon(Context::Background(), id, address, stamp);
  }
  // An id without a row gives a zero entry, so a count of 0 here can mean no failure or no row at
  // all.
  PartnerIconIndexEntry Row(std::string_view id) {
    auto rows = ReadPartnerIconIndex(IconDir());
    auto it = rows.find(std::string(id));
    return it == rows.end() ? PartnerIconIndexEntry{} : it->second;
  }
};

// What the logo host answers decides what is cached: raster types by their
// declaration or their bytes, SVG only after the check, and nothing for a
// failed, empty or oversized answer, each of which counts one failure.
TEST_F(PartnerIconFetchTest, OnlyCheckedLogosWithinTheLimitAreCached) {
  const std::string png = "\x89PNG\r\n\x1a\n" + std::string(100, 'p');
  // The raw strings use the delimiter svg because their text contains a parenthesis followed by a
  // quote, which would end a plain raw string too early.
  const std::string safe = Svg(R"svg(<rect fill="url(#g)" width="4"/>)svg");
  const std::string onload = Svg("<rect/>", R"svg( onload="alert(1)")svg");
  struct Case {
    std::string id, type, body;
    int status;
    std::string ext;  // "" for refused
  };
  // The bodies of exactly the limit and one byte more mark the edge. Both are plain letters
  // declared as image/png, so only their size tells them apart. The 404 case carries a valid
  // picture to show that the status decides before the bytes do.
  const std::vector<Case> cases = {
      {"zolvex-plugin-png", "image/png", png, 200, ".png"},
      {"zolvex-plugin-sniffed", "application/octet-stream", png, 200, ".png"},
      {"zolvex-plugin-svg", "text/plain", safe, 200, ".svg"},
      {"zolvex-plugin-onload", "image/svg+xml", onload, 200, ""},
      {"zolvex-plugin-script", "image/svg+xml", Svg("<script>x()</script>"), 200, ""},
      {"zolvex-plugin-full", "image/png", std::string(kPartnerIconMaxBytes, 'x'), 200, ".png"},
      {"zolvex-plugin-over", "image/png", std::string(kPartnerIconMaxBytes + 1, 'x'), 200, ""},
      {"zolvex-plugin-empty", "image/png", "", 200, ""},
      {"zolvex-plugin-gone", "image/png", png, 404, ""},
      {"zolvex-plugin-text", "text/plain", "hello", 200, ""},
  };
  // Each case has its own id and path, so rows, failure counts and request counts do not mix.
  for (const Case& c : cases) {
    const std::string path = "/" + c.id + ".logo";
    Serve(path, c.body, c.status, c.type);
    const std::string address = URL("logo.example", path);
    const std::string local = Refresh(c.id, address, "1.0.0|t1");
    const PartnerIconIndexEntry row = Row(c.id);
    if (c.ext.empty()) {
      EXPECT_EQ(local, "") << c.id;
      EXPECT_EQ(row.fail_count, 1) << c.id;
      // The fake clock stands still between the refresh and this line, so the times can be
      // compared exactly.
      EXPECT_EQ(row.failed_at_unix, UnixSeconds(clock_.Now())) << c.id;
      // Nothing was cached for this id before, so the failed row has no older digest to keep.
      EXPECT_EQ(row.content_hash, "") << c.id;
      continue;
    }
    const std::string digest = PartnerIconContentHash(c.body);
    // The digest is computed from the body that was sent, so this also shows that the bytes were
    // not changed on the way.
    EXPECT_EQ(local, "/api/plugins/partners/" + c.id + "/icon?v=" + digest) << c.id;
    EXPECT_EQ(row.icon_url, address);
    EXPECT_EQ(row.registry_stamp, "1.0.0|t1");
    EXPECT_EQ(row.ext, c.ext);
    EXPECT_EQ(row.fail_count, 0);
    auto served = Svc().ResolvePartnerIconFile(c.id, digest);
    ASSERT_TRUE(served) << c.id;
    // The read limit of 1 MiB lies well above the logo limit, so even the largest accepted body
    // comes back whole.
    EXPECT_EQ(ReadFileLimited(served->first, 1 << 20).value_or(""), c.body) << c.id;
    // The type is derived from the stored extension and not from what the host declared: the PNG
    // sent as application/octet-stream is served as image/png.
    EXPECT_EQ(served->second, c.ext == ".svg" ? "image/svg+xml" : "image/png");
    // The cache answers without asking the host again.
    EXPECT_EQ(Refresh(c.id, address, "1.0.0|t1"), local);
    // Still one request after two refreshes, because address and stamp are unchanged and the file
    // exists.
    EXPECT_EQ(Requested(path), 1u) << c.id;
  }
  // This id does have a cached logo, but 20 digits are below the accepted minimum of 24.
  const auto missing = Svc().ResolvePartnerIconFile("zolvex-plugin-png", "0123456789abcdef0123");
  ASSERT_FALSE(missing);
  const AppError* a = FindAppError(missing.error());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(std::to_string(a->status) + " " + a->reason + " " + a->message,
            "404 partner_icon_not_found 未找到合作伙伴图标");
  // Every request asked for the four logo types.
  for (const auto& r : server_.Requests()) {
    EXPECT_EQ(r.Header("Accept"), "image/svg+xml,image/png,image/webp,image/jpeg;q=0.9");
  }
}

// After the n-th failure in a row for one address and stamp the host is
// left alone for 2, 4, 8, 16 and then 30 minutes; a new stamp asks at once.
TEST_F(PartnerIconFetchTest, FailuresBackOffOnTheClockUntilTheStampChanges) {
  Serve("/down.png", "busy", 503, "text/plain");
  const std::string id = "zolvex-plugin-down";
  const std::string address = URL("logo.example", "/down.png");
  EXPECT_EQ(Refresh(id, address, "s1"), "");
  ASSERT_EQ(Requested("/down.png"), 1u);
  // The last wait appears twice to show that it no longer grows after the fifth failure.
  const std::vector<int> minutes = {2, 4, 8, 16, 30, 30};
  // At the top of round i there have been i + 1 requests and as many failures. In round 0 the
  // count is 1, a refresh after 1:59 sends nothing, and one at 2:00 sends the second request.
  for (size_t i = 0; i < minutes.size(); ++i) {
    EXPECT_EQ(Row(id).fail_count, static_cast<int64_t>(i + 1));
    // Nothing to show and no fetch due: the answer while the back-off runs and no logo is cached.
    EXPECT_EQ(Svc().CachedPartnerIconState(id, address, "s1", clock_.Now()),
              std::make_pair(std::string(), false));
    clock_.Advance(std::chrono::minutes(minutes[i]) - std::chrono::seconds(1));
    Refresh(id, address, "s1");
    EXPECT_EQ(Requested("/down.png"), i + 1) << "backed off after failure " << i + 1;
    clock_.Advance(std::chrono::seconds(1));
    // Asked before the refresh, since the next failure starts a new wait and the state would be
    // false again.
    EXPECT_TRUE(Svc().CachedPartnerIconState(id, address, "s1", clock_.Now()).second);
    Refresh(id, address, "s1");
    EXPECT_EQ(Requested("/down.png"), i + 2) << "asked again after " << minutes[i] << " min";
  }
  // A new stamp starts afresh at once, counting from one.
  Refresh(id, address, "s2");
  // One request before the loop and one in each of its six rounds make seven; the new stamp adds
  // the eighth.
  EXPECT_EQ(Requested("/down.png"), minutes.size() + 2);
  // Under the old stamp the count had reached 7, so a 1 shows that it was restarted and not
  // carried on.
  EXPECT_EQ(Row(id).fail_count, 1);
}

// A cached logo stays shown under a new stamp while it is fetched again;
// when that fetch fails the old logo is taken for the new stamp.
TEST_F(PartnerIconFetchTest, ANewStampKeepsTheCachedLogoWhatever) {
  const std::string png = "\x89PNG\r\n\x1a\nlogo";
  Serve("/nova.png", png, 200, "image/png");
  const std::string id = "zolvex-plugin-nova";
  const std::string address = URL("logo.example", "/nova.png");
  const std::string local = Refresh(id, address, "1.0.0|a");
  ASSERT_FALSE(local.empty());
  // The address to show and the due refresh come together: a new stamp does not take the logo
  // away.
  EXPECT_EQ(Svc().CachedPartnerIconState(id, address, "1.1.0|a", clock_.Now()),
            std::make_pair(local, true));
  // The same bytes under the new stamp: the same file, the row current.
  EXPECT_EQ(Refresh(id, address, "1.1.0|a"), local);
  EXPECT_EQ(Requested("/nova.png"), 2u);
  EXPECT_EQ(Row(id).registry_stamp, "1.1.0|a");
  // From here on the same path answers with an error, while the logo from the earlier fetches is
  // still in the cache folder.
  Serve("/nova.png", "", 500, "text/plain");
  EXPECT_EQ(Refresh(id, address, "1.2.0|a"), local);
  // The failed refresh stored the new stamp together with the old digest, so the kept logo counts
  // as current and no further fetch is due.
  EXPECT_EQ(Svc().CachedPartnerIconState(id, address, "1.2.0|a", clock_.Now()),
            std::make_pair(local, false));
  // The count is there although a logo is shown, because a failure is recorded even when an older
  // picture can stand in.
  EXPECT_EQ(Row(id).fail_count, 1);
  // Another address shows nothing until it is fetched.
  EXPECT_EQ(
      Svc().CachedPartnerIconState(id, URL("logo.example", "/new.png"), "1.2.0|a", clock_.Now()),
      std::make_pair(std::string(), true));
}

// One fetch per id, address and stamp at a time: a second caller answers
// from the cache at once instead of asking too.
TEST_F(PartnerIconFetchTest, ASecondRefreshOfTheSameLogoDoesNotFetchAgain) {
  // Holds the host's answer back, which keeps the first refresh in flight for as long as the test
  // needs.
  testing::Gate answer;
  server_.Handle("/slow.png", [&](const testing::FakeRequest&) {
    answer.Wait();
    testing::FakeResponse r = testing::FakeResponse::Text(200, "\x89PNG\r\n\x1a\nslow");
    r.headers = {{"Content-Type", "image/png"}};
    return r;
  });
  const std::string id = "zolvex-plugin-slow";
  const std::string address = URL("logo.example", "/slow.png");
  std::string first;
  std::jthread fetch([&] { first = Refresh(id, address, "s"); });
  // The first refresh enters its key in the set before it sends anything. Once the host has seen
  // the request, the second call is therefore sure to find that key; without this wait the two
  // could start in either order.
  ASSERT_TRUE(server_.WaitForRequests(1));
  // Empty because nothing is cached yet. The call returns while the gate is still closed, so it
  // did not wait for the first fetch.
  EXPECT_EQ(Refresh(id, address, "s"), "");
  answer.Open();
  // `first` is written by the other thread and may be read only after this join.
  fetch.join();
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(Requested("/slow.png"), 1u);
}

// Addresses are checked before anything is sent, and redirects at most
// four times, each target checked again.
TEST_F(PartnerIconFetchTest, AddressesAndRedirectsAreChecked) {
  // Checks the address alone and sends nothing. The fixture's market is used, under which the test
  // host is accepted.
  const auto check = [&](std::string_view address) {
    auto st = ValidatePartnerIconURL(Context::Background(), address, market_);
    return st ? std::string("ok") : st.error().Text();
  };
  EXPECT_EQ(check(URL("logo.example", "/a.png")), "ok");
  // User information, a fragment and a missing host each give the same message, as all three are
  // found in the text of the address before the network policy is asked.
  EXPECT_EQ(check("https://u:p@logo.example/a.png"), "无效的合作伙伴图标地址");
  EXPECT_EQ(check(URL("logo.example", "/a.png#x")), "无效的合作伙伴图标地址");
  EXPECT_EQ(check("https:///a.png"), "无效的合作伙伴图标地址");
  EXPECT_NE(check("http://logo.example/a.png"), "ok");
  // The program's strict policy: public https addresses only.
  EXPECT_TRUE(ValidatePartnerIconURL(Context::Background(), "https://93.184.216.34/a.png",
                                     MarketNetwork{}));
  // A loopback address, a private one, and a public one over plain http: the first two fail by
  // where they point and the last by its scheme.
  for (const char* refused :
       {"https://127.0.0.1/a.png", "https://10.1.2.3/a.png", "http://93.184.216.34/a.png"}) {
    EXPECT_FALSE(ValidatePartnerIconURL(Context::Background(), refused, MarketNetwork{}))
        << refused;
  }

  server_.Handle("/hop", [&](const testing::FakeRequest& r) {
    // The query reads "n=4", so dropping two characters leaves the number of redirects still to
    // come. Each answer leads to n - 1 and 0 delivers the picture, so a start at n takes exactly n
    // redirects.
    const int n = std::stoi(r.query.substr(2));
    if (n == 0) {
      testing::FakeResponse done = testing::FakeResponse::Text(200, "\x89PNG\r\n\x1a\nhop");
      done.headers = {{"Content-Type", "image/png"}};
      return done;
    }
    return testing::FakeResponse::Redirect(302,
                                           URL("logo.example", "/hop?n=" + std::to_string(n - 1)));
  });
  auto fetch = [&](int hops) {
    auto got = DoPartnerIconGetRequest(Context::Background(),
                                       URL("logo.example", "/hop?n=" + std::to_string(hops)),
                                       std::chrono::seconds(10), market_);
    return got ? std::to_string(got->status) + " " + got->content_type : got.error().Text();
  };
  // Four redirects and the picture are five requests in all, the most that one fetch makes.
  EXPECT_EQ(fetch(4), "200 image/png");
  // Only a part of the text is compared, so the client may add words of its own around the
  // message.
  EXPECT_NE(fetch(5).find("外部资源重定向次数过多"), std::string::npos) << fetch(5);
}

TEST_F(PartnerIconFetchTest, ABlankDataFolderCachesNothing) {
  Serve("/x.png", "\x89PNG\r\n\x1a\nx", 200, "image/png");
  // Nor is anything fetched for an id that could leave the cache folder.
  EXPECT_EQ(Refresh("../zolvex-plugin-x", URL("logo.example", "/x.png"), "s"), "");
  // A service without a runtime has no data folder, so its cache path is empty and it stops before
  // any request.
  Service none(nullptr, store_, clock_);
  EXPECT_EQ(none.RefreshPartnerIcon(Context::Background(), "zolvex-plugin-x",
                                    URL("logo.example", "/x.png"), "s"),
            "");
  // Reports no refresh as due, so a caller that asks the state first has no reason to start one.
  EXPECT_EQ(none.CachedPartnerIconState("zolvex-plugin-x", URL("logo.example", "/x.png"), "s",
                                        clock_.Now()),
            std::make_pair(std::string(), false));
  // The picture was ready to be served, so a count of zero shows that none of the calls above
  // reached the host.
  EXPECT_EQ(server_.RequestCount(), 0u);
}

}  // namespace
}  // namespace zolvex::plugins
