/*
 * Drives the registry through its public calls: installing, refusing, replacing and resetting
 * plug-in types, checking descriptors and patch paths, and use from several threads. Each test
 * that needs a registry makes its own with NewRegistry, so no plug-in types carry over between
 * tests. Within a test the calls share that one registry, and later expectations rest on what
 * earlier calls left in it. Refusals are compared by their full text, so rewording an error breaks
 * these tests.
 */
#include "providers/capability/registry.h"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <thread>

namespace zolvex::capability {
namespace {

namespace bj = boost::json;

// Sets nothing but the type, so a resolved descriptor that differs from a default-made one shows
// what installation filled in.
Descriptor Plugin(std::string type) {
  Descriptor d;
  d.type = std::move(type);
  return d;
}

// Success maps to "", so one comparison checks both that a call was refused and why.
std::string ErrorText(const Status& s) { return s ? "" : s.error().Text(); }

TEST(RegistryTest, PluginTypesReplaceOnlyTheirOwn) {
  auto made = NewRegistry(BuiltinDescriptors());
  ASSERT_TRUE(made) << made.error().Text();
  Registry& r = **made;
  // The padded id must name the same plug-in as the plain "acme" used below; otherwise the next
  // call would not drop board.
  ASSERT_TRUE(r.SetPluginDescriptors(" acme ", {Plugin("Board"), Plugin("note")}));
  auto [board, found] = r.Resolve("  BOARD ");
  ASSERT_TRUE(found);
  // Plug-in defaults: version, label, size, the two default fields.
  EXPECT_EQ(board.version, "1");
  // The default label comes from the normalised type, so "Board" yields "board".
  EXPECT_EQ(board.label, "board");
  EXPECT_EQ(board.default_width, 360);
  EXPECT_EQ(board.default_height, 260);
  EXPECT_TRUE(board.can_update);
  EXPECT_EQ(board.patch_fields.at("content").path, "metadata.content");
  EXPECT_EQ(board.summary_fields, (std::vector<std::string>{"content", "pluginData"}));

  // A built-in type is refused, and the plug-in's earlier types are gone.
  EXPECT_EQ(ErrorText(r.SetPluginDescriptors("acme", {Plugin("x"), Plugin("Text")})),
            "duplicate canvas capability \"text\"");
  // The list held a valid "x" ahead of the clashing "Text", so the absence of both board and x
  // shows that a refused list is never installed in part.
  EXPECT_FALSE(r.Resolve("board").second);
  EXPECT_FALSE(r.Resolve("x").second);

  // Puts board back so that the next clash is between two plug-ins and not with a built-in type.
  ASSERT_TRUE(r.SetPluginDescriptors("acme", {Plugin("board")}));
  EXPECT_EQ(ErrorText(r.SetPluginDescriptors("other", {Plugin("board")})),
            "duplicate canvas capability \"board\"");
  // An empty list is accepted and leaves the plug-in with no types.
  ASSERT_TRUE(r.SetPluginDescriptors("acme", {}));
  EXPECT_FALSE(r.Resolve("board").second);
  EXPECT_EQ(ErrorText(r.SetPluginDescriptors("   ", {Plugin("y")})), "plugin id is required");

  ASSERT_TRUE(r.SetPluginDescriptors("b", {Plugin("y")}));
  r.ResetPluginDescriptors();
  EXPECT_FALSE(r.Resolve("y").second);
  // Nine is the size of the built-in table; a new built-in type changes this number here and in
  // the concurrency test.
  EXPECT_EQ(r.Types().size(), 9u);
  // The fallback label is trimmed but keeps its case, although look-up ignores case.
  EXPECT_EQ(r.LabelFor("  unknown-Type "), "unknown-Type");
  EXPECT_EQ(r.LabelFor("IMAGE"), "图片");
}

TEST(RegistryTest, ReplaceInstallsEveryListAndRefusesOnlyTheClashingOne) {
  auto made = NewRegistry(BuiltinDescriptors());
  ASSERT_TRUE(made) << made.error().Text();
  Registry& r = **made;
  ASSERT_TRUE(r.SetPluginDescriptors("old", {Plugin("stale")}));
  // Lists go in one after another: "a" takes board first, "b" is then refused whole, b-own
  // included, and "c" is still installed after that refusal.
  auto refused = r.ReplacePluginDescriptors({{"a", {Plugin("board")}},
                                             {"b", {Plugin("board"), Plugin("b-own")}},
                                             {"c", {Plugin("note")}}});
  EXPECT_FALSE(r.Resolve("stale").second);
  EXPECT_TRUE(r.Resolve("board").second);
  EXPECT_FALSE(r.Resolve("b-own").second);
  EXPECT_TRUE(r.Resolve("note").second);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused.at("b").Text(), "duplicate canvas capability \"board\"");
  // The next replacement starts from the built-in types again.
  EXPECT_TRUE(r.ReplacePluginDescriptors({{"b", {Plugin("board")}}}).empty());
  EXPECT_FALSE(r.Resolve("note").second);
}

TEST(RegistryTest, PluginDescriptorRules) {
  // An empty table is valid, and it leaves no built-in type for the short names below to clash
  // with.
  auto made = NewRegistry({});
  ASSERT_TRUE(made);
  Registry& r = **made;
  Descriptor update_only = Plugin("u");
  update_only.can_update = true;
  Descriptor source_only = Plugin("s");
  source_only.connection.can_source = true;
  Descriptor kind = Plugin("k");
  kind.input_kind = "2d";
  Descriptor both = Plugin("b");
  both.connection.can_target = true;
  both.connection.rejected_input_kinds = {"text"};
  Descriptor dup_kind = Plugin("d");
  // The two kinds differ only in case and a leading blank, so the repeat shows up only after
  // normalising.
  dup_kind.connection.accepted_input_kinds = {"image", " Image"};
  Descriptor projection = Plugin("p");
  projection.projection_kind = "table";
  struct Case {
    Descriptor d;
    std::string want;
  } cases[] = {
      {update_only, "capability \"u\" must declare both canUpdate and patch fields, or neither"},
      {source_only, "capability \"s\" can source without an input kind"},
      {kind, "capability \"k\": invalid zadavu input kind \"2d\""},
      {both, "capability \"b\" accepts and rejects input kind \"text\""},
      {dup_kind, "capability \"d\": duplicate canvas connection input kind \"image\""},
      {projection, "capability \"p\" must declare projection kind and field together"},
  };
  // The cases can share one plug-in id because each list is refused and leaves nothing behind.
  for (auto& c : cases) {
    EXPECT_EQ(ErrorText(r.SetPluginDescriptors("p", {c.d})), c.want) << c.d.type;
  }
  Descriptor fine = Plugin("f");
  fine.input_kind = " Image ";
  fine.connection.can_source = true;
  ASSERT_TRUE(r.SetPluginDescriptors("p", {fine}));
  EXPECT_EQ(r.Resolve("f").first.input_kind, "image");
}

TEST(RegistryTest, NewRegistryRefusesSharedModeAndDuplicates) {
  auto table = BuiltinDescriptors();
  // Relies on the order of the built-in table. Only the type is changed, so the copy still has the
  // generation mode of the original.
  auto copy = table[2];  // image
  copy.type = "image2";
  table.push_back(copy);
  auto r = NewRegistry(table);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "generation mode \"image\" is registered by both \"image\" and \"image2\"");
  table = BuiltinDescriptors();
  table.push_back(BuiltinDescriptors()[0]);
  r = NewRegistry(table);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "duplicate canvas capability \"text\"");
}

TEST(RegistryTest, PatchPaths) {
  // Blanks around a path are trimmed, digits and hyphens may follow the first character of a
  // segment, and letters outside ASCII are accepted.
  for (const char* good : {"metadata.prompt_v2", "_x.y-1", "元数据.名称", " title "}) {
    EXPECT_TRUE(NormalizePatchPath(good)) << good;
  }
  // "__proto__" and "constructor" are refused as whole segments although their characters are
  // allowed; the other entries break the shape of a path.
  for (const char* bad :
       {"a..b", "metadata.__proto__", "a.1b", "a.b c", "a.constructor", ".a", "a.", "-a"}) {
    auto r = NormalizePatchPath(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "invalid canvas patch field path \"" + std::string(bad) + "\"");
  }
  EXPECT_EQ(NormalizePatchPath("  ").error().Text(), "zadavu patch field path cannot be empty");
}

TEST(RegistryTest, ConcurrentReadersAndPluginWriters) {
  auto made = NewRegistry(BuiltinDescriptors());
  ASSERT_TRUE(made);
  Registry& r = **made;
  std::vector<std::jthread> threads;
  // Threads 0 and 2 write while 1 and 3 read. A reset by one writer also drops the other's type,
  // so the readers ask only for built-in ones.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&r, t] {
      for (int i = 0; i < 50; ++i) {
        if (t % 2 == 0) {
          (void)r.SetPluginDescriptors("p" + std::to_string(t), {Plugin("n" + std::to_string(t))});
          r.ResetPluginDescriptors();
        } else {
          EXPECT_TRUE(r.Resolve("image").second);
          // At least nine, because a reader may also see the types that the writers have installed
          // at that moment.
          EXPECT_GE(r.List().size(), 9u);
        }
      }
    });
  }
  // Destroying a jthread joins it, so the count below runs after both writers have ended with a
  // reset.
  threads.clear();
  EXPECT_EQ(r.Types().size(), 9u);
}

}  // namespace
}  // namespace zolvex::capability
