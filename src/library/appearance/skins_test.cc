/*
 * Checks the built-in skin themes, the normalising of stored ones and their passage through the
 * settings document. The expected palettes are literals, so a changed built-in colour fails here
 * until the literal is changed too. Builtin supplies the reference themes and Decoded turns short
 * JSON texts into partly filled ones, which NormalizeSkinThemes then completes. The last test runs
 * the full path from theme to JSON text and back through DecodeSetting.
 */
#include "library/appearance/skins.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/kernel/json.h"
#include "library/appearance/service.h"

namespace zolvex::appearance {
namespace {

namespace bj = boost::json;

// The list is a function static, so the returned reference stays valid for the whole run. An
// unknown id records a failure and yields the first theme, which lets the calling test go on
// without a null check.
const AppearanceSkinTheme& Builtin(std::string_view id) {
  static const std::vector<AppearanceSkinTheme> themes = DefaultSkinThemes();
  for (const auto& t : themes) {
    if (t.id == id) return t;
  }
  ADD_FAILURE() << "no built-in theme " << id;
  return themes.front();
}

TEST(SkinThemesTest, FourBuiltInThemesOnlyClassicLocked) {
  std::vector<AppearanceSkinTheme> themes = DefaultSkinThemes();
  ASSERT_EQ(themes.size(), 4u);
  const std::vector<std::string> ids = {"classic", "studio-indigo", "warm-persimmon",
                                        "brand-violet"};
  // The position counts as well as the content: ids are compared by index, and only index 0,
  // classic, may be locked.
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(themes[i].id, ids[i]);
    EXPECT_EQ(themes[i].locked, i == 0);
    EXPECT_EQ(themes[i].tokens.components.shadow_style, "soft");
    EXPECT_EQ(themes[i].tokens.components.values[6], 36);    // control height
    EXPECT_EQ(themes[i].tokens.components.values[12], 500);  // button font weight
    for (const auto* mode : {&themes[i].tokens.light, &themes[i].tokens.dark}) {
      for (const std::string& c : mode->colors) {
        // Seven characters are a hash sign and six digits, as in #171717, so an empty token or a
        // short form such as #fff fails.
        EXPECT_EQ(c.size(), 7u) << ids[i];
        EXPECT_EQ(c[0], '#');
      }
    }
  }
  EXPECT_EQ(themes[2].tokens.components.values[3], 18);  // persimmon overlay radius
  // A fresh list on every call: changing one leaves the next untouched.
  themes[0].tokens.light.Color("primary") = "#000000";
  EXPECT_EQ(DefaultSkinThemes()[0].tokens.light.Color("primary"), "#171717");
}

// Classic is left out of the table because the slot equalities below are asserted for the three
// tinted themes alone.
TEST(SkinThemesTest, TintedThemesShareTheirPaletteSlots) {
  struct Case {
    std::string id;
    std::string light_canvas, dark_canvas, light_text, dark_text, light_primary, dark_primary,
        accent;
  };
  for (const Case& c : std::vector<Case>{
           {"studio-indigo", "#f6f8f9", "#0b1215", "#142026", "#e7f4f2", "#087f76", "#43d8c7",
            "#72eadc"},
           {"warm-persimmon", "#fbf7f2", "#1b1210", "#35261f", "#f8e9df", "#b94f2f", "#ef8a61",
            "#ffc08b"},
           {"brand-violet", "#f8f7fc", "#0f0c19", "#211b35", "#f2efff", "#6656d9", "#9a90ff",
            "#b4a8ff"},
       }) {
    // Adds the theme id to each failure message, since the three cases share the same assertions.
    SCOPED_TRACE(c.id);
    const auto& t = Builtin(c.id);
    EXPECT_EQ(t.tokens.light.Color("zadavu"), c.light_canvas);
    EXPECT_EQ(t.tokens.dark.Color("zadavu"), c.dark_canvas);
    EXPECT_EQ(t.tokens.light.Color("text"), c.light_text);
    EXPECT_EQ(t.tokens.dark.Color("text"), c.dark_text);
    EXPECT_EQ(t.tokens.light.Color("primary"), c.light_primary);
    EXPECT_EQ(t.tokens.dark.Color("primary"), c.dark_primary);
    // One accent serves both modes, unlike the canvas, text and primary colours, which have a
    // value for each.
    EXPECT_EQ(t.tokens.light.Color("authAccent"), c.accent);
    EXPECT_EQ(t.tokens.dark.Color("authAccent"), c.accent);
    for (const auto* m : {&t.tokens.light, &t.tokens.dark}) {
      // These pairs must be equal within a mode. Changing primary in a tinted theme therefore
      // means changing iconActive and controlFocus with it.
      EXPECT_EQ(m->Color("icon"), m->Color("text"));
      EXPECT_EQ(m->Color("iconActive"), m->Color("primary"));
      EXPECT_EQ(m->Color("controlFocus"), m->Color("primary"));
      EXPECT_EQ(m->Color("control"), m->Color("surface"));
      EXPECT_EQ(m->Color("controlBorder"), m->Color("border"));
      EXPECT_EQ(m->Color("controlDisabledForeground"), m->Color("textMuted"));
    }
  }
  const auto& classic = Builtin("classic");
  EXPECT_EQ(classic.tokens.dark.Color("dangerForeground"), "#2b0808");
  EXPECT_EQ(classic.tokens.light.Color("authMuted"), "#8a8b91");
}

// Keys missing from the text stay empty in the result, which is what gives the normalisation
// something to fill. A decoding error is recorded and an empty theme returned.
AppearanceSkinTheme Decoded(std::string_view json) {
  auto v = ParseJson(json);
  EXPECT_TRUE(v);
  auto t = DecodeSkinTheme(*v);
  EXPECT_TRUE(t) << t.error().Text();
  return t ? *t : AppearanceSkinTheme{};
}

// The inputs cover an id with a built-in counterpart, an id without one, classic itself and a
// repeated id.
TEST(SkinThemesTest, NormalisationBackfillsFromTheSameIdOrTheThemeItself) {
  std::vector<AppearanceSkinTheme> themes = {
      Decoded(R"({"id":"  STUDIO-Indigo ","name":" Mine ","locked":true,)"
              R"("tokens":{"light":{"primary":"#111111","switchChecked":"  "}}})"),
      Decoded(R"({"id":"mine","tokens":{"light":{"primary":"#111111","danger":"#AA0000",)"
              R"("primaryForeground":" #FFFFFF ","surface":" RGB(1, 2, 3) "},)"
              R"("components":{"shadowStyle":" SOFT ","buttonRadius":3}}})"),
      Decoded(R"({"id":"classic","locked":false})"),
      Decoded(R"({"id":"mine"})"),
  };
  auto out = NormalizeSkinThemes(themes);
  ASSERT_EQ(out.size(), 4u);

  EXPECT_EQ(out[0].id, "studio-indigo");
  EXPECT_EQ(out[0].name, "Mine");
  // The stored true is overruled, because the lock follows from the id and not from the document.
  EXPECT_FALSE(out[0].locked);
  // The stored value was two spaces, so a blank colour counts as empty and is backfilled.
  EXPECT_EQ(out[0].tokens.light.Color("switchChecked"),
            Builtin("studio-indigo").tokens.light.Color("switchChecked"));
  // Only the nine backfilled tokens are filled; the rest stay as stored.
  EXPECT_EQ(out[0].tokens.light.Color("text"), "");

  const auto& own = out[1].tokens.light;
  // No built-in theme is called mine, so the gaps are filled from the theme's own colours: the
  // switch from primary, danger hover and active from danger, and the danger foreground from the
  // primary foreground.
  EXPECT_EQ(own.Color("switchChecked"), "#111111");
  EXPECT_EQ(own.Color("dangerHover"), "#aa0000");
  EXPECT_EQ(own.Color("dangerActive"), "#aa0000");
  EXPECT_EQ(own.Color("dangerForeground"), "#ffffff");
  EXPECT_EQ(own.Color("primaryForeground"), "#ffffff");
  // Only the outer spaces go; those after the commas inside the colour function are kept.
  EXPECT_EQ(own.Color("surface"), "rgb(1, 2, 3)");
  EXPECT_EQ(out[1].tokens.components.shadow_style, "soft");
  EXPECT_EQ(out[1].tokens.components.values[0], 3);

  // The reverse of the first theme: stored as false, yet locked because the id is classic.
  EXPECT_TRUE(out[2].locked);
  // The dark mode of a classic theme stored without colours takes the
  // built-in switch colours, nothing else.
  EXPECT_EQ(out[2].tokens.dark.Color("switchChecked"), "#22c55e");
  EXPECT_EQ(out[2].tokens.dark.Color("primary"), "");
  // Duplicates stay.
  EXPECT_EQ(out[3].id, "mine");
}

// Two of the three themes share an id and differ in name, so a decoder that merged by id or
// reordered the list would fail.
TEST(SkinThemesTest, StoredThemesRoundTripThroughTheDocument) {
  bj::array list;
  list.push_back(SkinThemeJson(Builtin("brand-violet")));
  bj::value first = SkinThemeJson(Builtin("warm-persimmon"));
  first.as_object()["name"] = "first";
  list.push_back(first);
  bj::value second = first;
  second.as_object()["name"] = "second";
  list.push_back(second);
  bj::object doc{{"skinId", "warm-persimmon"}, {"skinThemes", list}};
  auto setting = DecodeSetting(WriteJson(doc));
  ASSERT_TRUE(setting) << setting.error().Text();
  ASSERT_EQ(setting->skin_themes.size(), 3u);
  // Comparing the JSON forms covers every field SkinThemeJson writes in one assertion.
  EXPECT_EQ(SkinThemeJson(setting->skin_themes[0]), SkinThemeJson(Builtin("brand-violet")));
  EXPECT_EQ(setting->skin_themes[1].name, "first");
  EXPECT_EQ(setting->skin_themes[2].name, "second");
}

}  // namespace
}  // namespace zolvex::appearance
