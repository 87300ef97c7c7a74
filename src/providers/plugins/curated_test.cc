// The curated registry file on its local copies: validity, freshness, the
// baseline from the cache file and the shipped copy, rows and look-ups,
// and the small readers of npm package documents.
#include "providers/plugins/curated.h"

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "providers/plugins/plugins_test_support.h"

namespace zolvex::plugins {
namespace {

namespace fs = std::filesystem;

TEST(CuratedRegistryTest, ValidityAndFreshness) {
  // The rejected rows go from no JSON at all to a sound "plugins" beside a "builtins" of the wrong
  // type. The last row shows that an entry needs nothing but to be an object.
  struct Valid {
    std::string bytes;
    bool valid;
  } valid[] = {
      {"", false},
      {"not json", false},
      {"{}", false},
      {R"({"plugins":null})", false},
      {R"({"plugins":{}})", false},
      {R"({"plugins":[],"builtins":{}})", false},
      {R"({"plugins":[]})", true},
      {R"({"plugins":[{"id":"a"}],"packages":["x"]})", true},
  };
  for (const Valid& c : valid) EXPECT_EQ(ValidCuratedRegistryPayload(c.bytes), c.valid) << c.bytes;

  // Puts blanks around the time, so each dated row also checks that they don't make it unreadable.
  auto at = [](std::string_view t) {
    return R"({"updatedAt":" )" + std::string(t) + R"( ","plugins":[]})";
  };
  // The first four rows cover undated copies: an empty, undated or unreadable `b` makes `a` fresh,
  // but an undated `a` loses to a dated `b`. The others sit on or within a second of the same
  // instant, where equality counts as fresh and fractions of a second decide.
  struct Fresh {
    std::string a, b;
    bool fresh;
  } fresh[] = {
      {at("2020-01-01"), "", true},
      {at("2020-01-01"), R"({"plugins":[]})", true},
      {at("2020-01-01"), at("garbage"), true},
      {R"({"plugins":[]})", at("2020-01-01"), false},
      // A bare date is the start of that day at +08:00.
      {at("2026-01-02"), at("2026-01-01T16:00:00Z"), true},
      {at("2026-01-01T15:59:59.5Z"), at("2026-01-02"), false},
      {at("2026-01-01T16:00:00.25Z"), at("2026-01-02"), true},
  };
  for (const Fresh& c : fresh) {
    EXPECT_EQ(CuratedRegistryAtLeastAsFresh(c.a, c.b), c.fresh) << c.a << " vs " << c.b;
  }
}

TEST(CuratedRegistryTest, PackageDocumentReaders) {
  struct Case {
    // `json` is the raw JSON text of the member, quotes included, which is why a plain name is
    // written as a quoted string. "[]" is valid JSON but neither string nor object, so it reads as
    // no author.
    std::string json, want;
  } authors[] = {
      {R"(" Ann ")", "Ann"},
      {R"({"name":" Bo ","email":"b@x"})", "Bo"},
      {R"({"name":7})", ""},
      {"[]", ""},
      {"", ""},
  };
  for (const Case& c : authors) EXPECT_EQ(PackageAuthorName(c.json), c.want) << c.json;
  // A plain string is just trimmed, while an object's url loses "git+" and ".git". The fourth row
  // keeps its "git+" because the leading blank stands before it when the prefix is looked for.
  Case repositories[] = {
      {R"(" github:x/y ")", "github:x/y"},
      {R"({"type":"git","url":"git+https://github.com/x/y.git"})", "https://github.com/x/y"},
      {R"({"url":"https://github.com/x/y"})", "https://github.com/x/y"},
      {R"({"url":" git+ssh://h/r.git"})", "git+ssh://h/r"},
      {R"({"url":5})", ""},
      {"null", ""},
      {"", ""},
  };
  for (const Case& c : repositories) EXPECT_EQ(PackageRepositoryURL(c.json), c.want) << c.json;
}

// A shipped market plug-in folder with its registry copy beside the host.
class CuratedLocalTest : public ::testing::Test {
 protected:
  // The registry copy and the npm summaries live for the whole process, so one test's data would
  // reach the next without this reset. With no hosts to ask, look-ups end at the local baseline.
  void SetUp() override {
    ResetCuratedMemoryForTesting();
    sources_.places.agent_host_script = tmp_.path() / "host" / "plugin-host.mjs";
    sources_.market.hosts = {};  // nothing may leave this machine
  }
  // The shipped folder lies beside the host script set in `SetUp`; the two paths must stay in
  // step, or the shipped copy isn't found.
  fs::path Shipped() const {
    return tmp_.path() / "host" / "bundled-plugins" / "zolvex-plugin-market";
  }
  void Ship(std::string_view registry) {
    WriteText(Shipped() / "package.json", R"({"name":"zolvex-plugin-market"})");
    WriteText(Shipped() / "registry.json", registry);
  }
  // Kept apart from the host folder, so a test can change the cached and the shipped copy
  // independently.
  fs::path Cache() const { return tmp_.path() / "data" / "plugins" / "market-registry-cache.json"; }
  std::string Baseline() { return ReadLocalCuratedRegistryBaseline(Cache(), sources_.places); }

  testing::TempDir tmp_;
  CuratedSources sources_;
};

TEST_F(CuratedLocalTest, TheBaselineChoosesAndMergesTheLocalCopies) {
  const std::string shipped =
      R"({"updatedAt":"2026-02-01","plugins":[{"id":"s"}],)"
      R"("builtins":[{"id":"zolvex-plugin-b","version":"2"},{"id":"zolvex-plugin-c"}]})";
  // Neither copy exists yet, and that gives an empty baseline, not an error.
  EXPECT_EQ(Baseline(), "");
  WriteText(Cache(), R"({"plugins":[{"id":"cached"}]})");
  EXPECT_EQ(Baseline(), R"({"plugins":[{"id":"cached"}]})");  // nothing shipped
  Ship(shipped);
  // A cache without a time takes the shipped built-ins and time, keeps its
  // own order and plug-ins.
  WriteText(Cache(),
            R"({"plugins":[{"id":"cached"}],"packages":["p"],)"
            R"("builtins":[{"id":"zolvex-plugin-a"},{"id":" zolvex-plugin-b ","version":"1"}]})");
  EXPECT_EQ(Baseline(),
            R"({"plugins":[{"id":"cached"}],"packages":["p"],"builtins":[{"id":"zolvex-plugin-a"},)"
            R"({"id":"zolvex-plugin-b","version":"2"},{"id":"zolvex-plugin-c"}],)"
            R"("updatedAt":"2026-02-01"})");
  // The merged text was returned but the file still lacks the added built-in: reading a baseline
  // doesn't write.
  EXPECT_EQ(ReadFileLimited(Cache(), 1 << 20)->find("zolvex-plugin-c"), std::string::npos);
  // Each cache is set against the copy shipped on 2026-02-01: a day older loses, the same day
  // wins, newer wins. The last one is newer too but has no "plugins", so it is dropped before
  // times are compared.
  struct Case {
    std::string cache, want;
  } cases[] = {
      {R"({"updatedAt":"2026-01-31","plugins":[]})", shipped},  // older
      {R"({"updatedAt":"2026-02-01","plugins":[]})", R"({"updatedAt":"2026-02-01","plugins":[]})"},
      {R"({"updatedAt":"2026-03-01","plugins":[]})", R"({"updatedAt":"2026-03-01","plugins":[]})"},
      {R"({"updatedAt":"2026-03-01"})", shipped},  // invalid
  };
  for (const Case& c : cases) {
    WriteText(Cache(), c.cache);
    EXPECT_EQ(Baseline(), c.want) << c.cache;
  }
  // An invalid shipped copy counts as none, whatever the cache's time.
  Ship(R"({"plugins":"x"})");
  // This is the cache that lost to the shipped copy in the loop above; it wins now that its rival
  // is invalid.
  WriteText(Cache(), cases[0].cache);
  EXPECT_EQ(Baseline(), cases[0].cache);
}

TEST_F(CuratedLocalTest, RowsMatchTheQueryAndLookupsAreExact) {
  Ship(R"({"plugins":[]})");
  const std::string registry =
      R"({"plugins":[{"id":"zolvex-plugin-market","name":"Market"},)"
      R"({"id":"img","packageName":"@acme/Img-Tools","name":"Images","description":"Resize"},)"
      R"({"id":"vid","name":"Video","description":"Cut CLIPS","homepage":" https://v "}],)"
      R"("builtins":[{"id":"zolvex-plugin-x","packageName":"x-pkg"},{"id":"zolvex-plugin-y",)"
      R"("packageName":"zolvex-plugin-x"}],"packages":["listed"]})";
  // Writes each row as its id plus marks: "+" installed, "e" enabled, "b" bundled. "img" is
  // installed but disabled, so it shows as "img+", and the market plug-in gets "b" because its
  // folder was shipped.
  auto ids = [&](std::string_view query) {
    std::string out;
    for (const MarketPluginItem& row :
         CuratedRegistryItems(nullptr, registry, query, "", {{"img", false}}, sources_)) {
      out += row.id + (row.installed ? "+" : "") + (row.enabled ? "e" : "") +
             (row.bundled ? "b" : "") + " ";
    }
    return out;
  };
  EXPECT_EQ(ids(""), "zolvex-plugin-marketb img+ vid ");  // no context: no listed packages
  // The query is trimmed and lowered to "img-t", which is found inside the package name
  // "@acme/Img-Tools".
  EXPECT_EQ(ids(" IMG-t"), "img+ ");
  EXPECT_EQ(ids("clips"), "vid ");
  EXPECT_EQ(ids("resize"), "img+ ");
  EXPECT_EQ(ids("x-pkg"), "");  // built-ins never become rows
  EXPECT_EQ(CuratedRegistryItems(nullptr, "{", "", "", {}, sources_).size(), 0u);

  // Neither this cache nor the shipped copy has a time, and the shipped one has no built-ins to
  // merge, so the look-ups below read this registry as it stands.
  WriteText(Cache(), registry);
  const Context ctx = Context::Background();
  auto entry = [&](std::string_view key) {
    auto e = LookupCuratedPluginEntry(ctx, key, "", Cache(), sources_);
    return e ? e->id : "-";
  };
  EXPECT_EQ(entry(" @acme/Img-Tools "), "img");
  // Look-ups compare case, unlike the row query above.
  EXPECT_EQ(entry("@acme/img-tools"), "-");
  // Found by package name among the built-ins, after "plugins" gave no match.
  EXPECT_EQ(entry("x-pkg"), "zolvex-plugin-x");
  EXPECT_EQ(entry(""), "-");
  auto builtin = [&](std::string_view key) {
    auto e = LookupCuratedBuiltinEntry(ctx, key, "", Cache(), sources_);
    return e ? e->id : "-";
  };
  EXPECT_EQ(builtin("zolvex-plugin-x"), "zolvex-plugin-x");  // the id before a package name
  EXPECT_EQ(builtin("x-pkg"), "-");                          // not a built-in id
  EXPECT_EQ(builtin("zolvex-plugin-z"), "-");
}

TEST(CuratedRegistryTest, PartnerEntries) {
  // The third case has the partner flag and still isn't a partner, because the bare prefix is not
  // a built-in id. The last one shows the difference in trimming: the preset id loses its blanks,
  // yet the entry fails the id check.
  struct Case {
    CuratedEntry e;
    std::string preset;
    bool partner;
  } cases[] = {
      {{.id = "zolvex-plugin-acme", .category = " Channel "}, "acme", true},
      {{.id = "zolvex-plugin-acme", .partner = true, .preset_id = " p1 "}, "p1", true},
      {{.id = "zolvex-plugin-", .partner = true}, "", false},
      {{.id = " other ", .partner = true}, "other", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DerivePartnerPresetID(c.e), c.preset) << c.e.id;
    EXPECT_EQ(IsPartnerBuiltinEntry(c.e), c.partner) << c.e.id;
  }
}

}  // namespace
}  // namespace zolvex::plugins
