// Partner logos: the SVG allow-list check, the kind of fetched bytes, the
// failure back-off, and serving cached files from a real data folder.
#include "plugins/partner_icons.h"

#include <gtest/gtest.h>

#include "kernel/app_error.h"
#include "plugins/plugins_test_support.h"
#include "plugins/service.h"

namespace zolvex::plugins {
namespace {

namespace fs = std::filesystem;

// Exercises the partner logo functions from pure checks up to the service. Svg and Nested build
// small documents for the allow-list and kind tests; the back-off test moves a clock value around
// the end of each waiting time. The last test writes logos and an index into a data folder and
// asks the Service for them by digest, or with an empty digest, which falls back to the index.
std::string Svg(std::string_view inner, std::string_view attrs = "") {
  return R"(<svg xmlns="http://www.w3.org/2000/svg")" + std::string(attrs) + ">" +
         std::string(inner) + "</svg>";
}

// The root counts as a level, so the loop starts at 1: Nested(32) has 31 <g> elements inside <svg>
// and sits on the limit, and Nested(33) is one too deep.
std::string Nested(int levels) {
  std::string open, close;
  for (int i = 1; i < levels; ++i) {
    open += "<g>";
    close += "</g>";
  }
  return Svg(open + close);
}

TEST(PartnerIconTest, TheSvgCheckAllowsOnlyPlainSameDocumentShapes) {
  struct Case {
    std::string svg;
    bool ok;
  };
  // Declaring this namespace is accepted on its own, yet an xlink:href is refused whether or not
  // the prefix is bound.
  const std::string xlink = R"( xmlns:xlink="http://www.w3.org/1999/xlink")";
  // The first row packs the permitted extras into one document: an XML declaration in UTF-8, a
  // comment, a title, a gradient, and a fill with spaces around url( #a ). Most later rows add a
  // single forbidden thing to an otherwise plain document, so a wrong result points at one rule.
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
  // The filler alone is as long as the limit, so the tags around it push the total over. Comments
  // are allowed, as the first row above shows, which leaves size as the reason for refusal.
  std::string big = Svg("<!--" + std::string(kPartnerIconMaxBytes, 'x') + "-->");
  EXPECT_FALSE(ValidSanitizedPartnerSVG(big));
}

TEST(PartnerIconTest, KindFollowsTheDeclaredTypeThenTheBytes) {
  const std::string png = "\x89PNG\r\n\x1a\nrest";
  const std::string svg = Svg("<rect/>");
  struct Case {
    std::string type, bytes, ext;
  };
  // A declared image/png is believed without a PNG signature, while a declared SVG must still pass
  // the allow-list, so the <script/> row yields nothing. With a vague or empty type the bytes
  // decide. The RIFF row passes its length, 16, because a string built from the literal alone
  // would stop at the first zero byte.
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
    // No kind is compared as an empty extension, which is how the table writes a refusal.
    EXPECT_EQ(kind ? kind->ext : "", c.ext) << c.type << " " << c.bytes;
  }
  EXPECT_EQ(PartnerIconContentHash("abc"), "ba7816bf8f01cfea414140de5dae2223");
}

TEST(PartnerIconTest, FailuresBackOffByCountForTheSameAddressAndStamp) {
  const TimePoint failed = TimePoint(std::chrono::seconds(1'700'000'000));
  // Filled in field order: address, stamp, digest, extension, time of failure, count. The time
  // equals the one above, so the waits are measured from it.
  PartnerIconIndexEntry row{"https://a/logo.png", "s1", "", "", 1'700'000'000, 0};
  // Pairs of failure count and minutes. The wait doubles up to 16 minutes; a fifth doubling would
  // give 32, but it is held at 30 from there on.
  const std::vector<std::pair<int, int>> waits = {{1, 2},  {2, 4},  {3, 8},
                                                  {4, 16}, {5, 30}, {9, 30}};
  for (auto [count, minutes] : waits) {
    row.fail_count = count;
    // The end itself is outside the wait: after one failure a fetch is still held back at 1 minute
    // 59 seconds and free at 2 minutes.
    const TimePoint end = failed + std::chrono::minutes(minutes);
    EXPECT_TRUE(PartnerIconFailureBackedOff(row.icon_url, "s1", end - std::chrono::seconds(1), row))
        << count;
    EXPECT_FALSE(PartnerIconFailureBackedOff(row.icon_url, "s1", end, row)) << count;
  }
  // The row still has count 9 from the loop, and the time is the moment of failure, so only the
  // changed stamp or address can lift the wait.
  EXPECT_FALSE(PartnerIconFailureBackedOff(row.icon_url, "s2", failed, row));
  EXPECT_FALSE(PartnerIconFailureBackedOff("https://b/logo.png", "s1", failed, row));
  row.fail_count = 0;
  EXPECT_FALSE(PartnerIconFailureBackedOff(row.icon_url, "s1", failed, row));
}

class PartnerIconFileTest : public RuntimeTest {};

TEST_F(PartnerIconFileTest, CachedLogosAreServedByDigestOrByTheIndex) {
  auto rt = Open();
  ASSERT_TRUE(rt);
  // The service is given a plain pointer to the runtime. Being declared later it is destroyed
  // first, so the pointer stays valid throughout.
  Service svc(rt.get(), store_, clock_);
  const fs::path dir = DataDir() / "plugins" / "partner-icons";
  const std::string digest = "0123456789abcdef0123456789abcdef";
  WriteText(dir / ("zolvex-plugin-nova-" + digest + ".svg"), Svg("<rect/>"));
  // Its 24 digits are the first 24 of the longer digest, and the type differs. Asking for them
  // must return this .png, which shows that a digest is matched whole and not as a prefix of the
  // .svg's name.
  WriteText(dir / "zolvex-plugin-nova-0123456789abcdef01234567.png", "png");
  WriteText(dir / "index.json",
            R"({"zolvex-plugin-nova":{"iconUrl":"https://a","contentHash":")" + digest + R"("}})");

  // Gives the file name and type on success, leaving out the folder, which changes with the data
  // folder in use.
  auto text = [&](std::string_view id, std::string_view v) -> std::string {
    auto got = svc.ResolvePartnerIconFile(id, v);
    if (got) return fs::path(got->first).filename().string() + " " + got->second;
    const AppError* a = FindAppError(got.error());
    return a ? std::to_string(a->status) + " " + a->reason + " " + a->message : got.error().Text();
  };
  const std::string svg = "zolvex-plugin-nova-" + digest + ".svg image/svg+xml";
  // Outer spaces on both arguments and upper-case digits must not matter.
  EXPECT_EQ(text(" zolvex-plugin-nova ", " 0123456789ABCDEF0123456789ABCDEF "), svg);
  EXPECT_EQ(text("zolvex-plugin-nova", ""), svg);
  EXPECT_EQ(text("zolvex-plugin-nova", "0123456789abcdef01234567"),
            "zolvex-plugin-nova-0123456789abcdef01234567.png image/png");
  // One answer covers each kind of miss: a digest shorter than 24 digits, one with no file, a real
  // digest under another id, and an empty digest for an id without an index row.
  const std::string missing = "404 partner_icon_not_found 未找到合作伙伴图标";
  EXPECT_EQ(text("zolvex-plugin-nova", "0123456789abcdef0123"), missing);  // 20 digits
  EXPECT_EQ(text("zolvex-plugin-nova", "ffffffffffffffffffffffffffffffff"), missing);
  EXPECT_EQ(text("other-plugin", digest), missing);
  EXPECT_EQ(text("zolvex-plugin-sol", ""), missing);
}

}  // namespace
}  // namespace zolvex::plugins
