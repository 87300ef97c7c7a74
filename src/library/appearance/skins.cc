/*
 * Builds the built-in skin themes and decodes, normalises and writes out stored ones. The classic
 * theme lists a colour for each token; the other built-ins start as copies of it and are painted
 * over from smaller palettes through a token-to-slot table. Stored JSON should be decoded first
 * and normalised second, because decoding neither trims nor fills blanks. Colours are kept by
 * position, so the order of kModeTokenNames ties together the classic lists, the slot table, the
 * decoder and the JSON output.
 */
#include "library/appearance/skins.h"

#include <algorithm>
#include <boost/json.hpp>

#include "base/kernel/text.h"
#include "library/appearance/json_members.h"

namespace zolvex::appearance {
namespace {

namespace bj = boost::json;

using Colors = std::array<std::string_view, kModeTokenNames.size()>;
using Palette = std::array<std::string_view, 40>;

// Classic colours in token order.
constexpr Colors kClassicLight = {
    "#ffffff", "#ffffff", "#f7f7f7", "#ececec", "#ffffff", "#171717", "#737373", "#e5e5e5",
    "#ffffff", "#f5f5f5", "#ececec", "#d1d1d1", "#171717", "#f2f2f2", "#a3a3a3", "#16a34a",
    "#15803d", "#ffffff", "#b8b8b8", "#9f9f9f", "#ffffff", "#171717", "#303030", "#404040",
    "#ffffff", "#e8e8e8", "#dedede", "#d5d5d5", "#171717", "#3f3f46", "#a1a1aa", "#171717",
    "#16a34a", "#d97706", "#dc2626", "#b91c1c", "#991b1b", "#ffffff", "#2563eb", "#ffffff",
    "#f3f3f3", "#f3f4f6", "#ffffff", "#f7f8fa", "#eceff3", "#08090c", "#0b0c10", "#121318",
    "#93c5fd", "#8a8b91",
};
// Must stay in step with the token names: a list with too many entries does not compile, but one
// with too few does and leaves the last tokens empty. The last five colours equal those of the
// light list.
constexpr Colors kClassicDark = {
    "#0a0a0a", "#181818", "#202020", "#2a2a2a", "#1f1f20", "#f5f5f5", "#a3a3a3", "#2d2d2d",
    "#202020", "#292929", "#333333", "#4a4a4a", "#f5f5f5", "#252525", "#737373", "#22c55e",
    "#4ade80", "#071a0f", "#525252", "#686868", "#f5f5f5", "#f5f5f5", "#ffffff", "#e5e5e5",
    "#171717", "#2b2b2b", "#343434", "#3d3d3d", "#f5f5f5", "#d4d4d8", "#71717a", "#ffffff",
    "#4ade80", "#fbbf24", "#f87171", "#fca5a5", "#ef4444", "#2b0808", "#60a5fa", "#181818",
    "#222222", "#101010", "#181818", "#202020", "#2a2a2a", "#08090c", "#0b0c10", "#121318",
    "#93c5fd", "#8a8b91",
};

// Which palette slot fills each token, in token order.
constexpr std::array<int, kModeTokenNames.size()> kPaletteSlotOfToken = {
    0,  1,  2,  3,  4,  5,  6,  7,  // zadavu .. border
    1,  2,  3,  7,  8,  2,  6,      // control .. controlDisabledForeground
    16, 17, 18, 19, 20, 21,         // switches
    8,  9,  10, 11,                 // primary ..
    12, 13, 14, 15,                 // selected ..
    5,  6,  8,                      // icons
    22, 23, 24, 25, 26, 27,         // status colours
    28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39,
};

// Forty slots serve fifty tokens, so some colours are shared. Slot 8, #087f76, fills tokens 12, 21
// and 31, counted from 0. The switches read slot 16, which repeats that colour, so a new accent
// has to be set in both slots.
constexpr Palette kIndigoLight = {
    "#f6f8f9", "#ffffff", "#eef3f4", "#e3ebec", "#ffffff", "#142026", "#5f7379", "#d4e0e2",
    "#087f76", "#066b63", "#055a54", "#ffffff", "#dcefed", "#cce7e4", "#bddfdb", "#0b3f3a",
    "#087f76", "#066b63", "#ffffff", "#b7c6c9", "#9fb1b5", "#ffffff", "#16a34a", "#d97706",
    "#e5484d", "#cf3a3f", "#b42f34", "#ffffff", "#2f7fd8", "#fbfcfc", "#e9f0f1", "#eef3f4",
    "#ffffff", "#f4f8f8", "#e1eaeb", "#061013", "#0a171b", "#102227", "#72eadc", "#8aa3a8",
};
// Slots 35 to 39 repeat the light palette's values, as they do in the other two pairs, so tokens
// 45 to 49 look the same in both modes.
constexpr Palette kIndigoDark = {
    "#0b1215", "#111b1f", "#162327", "#1d2d32", "#132025", "#e7f4f2", "#93aaae", "#253a40",
    "#43d8c7", "#6ae3d5", "#2fbfae", "#06231f", "#163c3a", "#1c4845", "#225451", "#e7f4f2",
    "#43d8c7", "#6ae3d5", "#06231f", "#3a5157", "#4a636a", "#e7f4f2", "#4ade80", "#fbbf24",
    "#ff7a6b", "#ff9a8e", "#f25c4c", "#2b0a06", "#60a5fa", "#111b1f", "#1a282c", "#091013",
    "#111b1f", "#162327", "#1d2d32", "#061013", "#0a171b", "#102227", "#72eadc", "#8aa3a8",
};
// Slots 22 and 23 have shades of their own here; the other two light palettes keep the classic
// #16a34a and #d97706.
constexpr Palette kPersimmonLight = {
    "#fbf7f2", "#fffdf9", "#f5eee6", "#ede3d7", "#fffdf9", "#35261f", "#86705f", "#e4d6c7",
    "#b94f2f", "#a24326", "#8b391f", "#fffaf5", "#f6e1d3", "#f0d4c1", "#eac6af", "#5a2a18",
    "#b94f2f", "#a24326", "#fffaf5", "#cdbba9", "#b9a592", "#fffaf5", "#4d8b31", "#c9851a",
    "#c8412f", "#b03626", "#962d1f", "#fffaf5", "#3f72b8", "#fffcf8", "#f1e8dd", "#f5eee6",
    "#fffdf9", "#faf5ef", "#ece1d4", "#140d0a", "#1c130f", "#261a15", "#ffc08b", "#a08b7c",
};
constexpr Palette kPersimmonDark = {
    "#1b1210", "#231915", "#2b1f1a", "#352720", "#281d18", "#f8e9df", "#b59d8d", "#443328",
    "#ef8a61", "#f4a17f", "#e0744a", "#2a120a", "#43291f", "#4f3125", "#5b392b", "#f8e9df",
    "#ef8a61", "#f4a17f", "#2a120a", "#5a463a", "#6d574a", "#f8e9df", "#7fcf5a", "#f5c04a",
    "#f77b62", "#f99a86", "#e5604a", "#2b0c06", "#7aa7e8", "#231915", "#2e221c", "#170f0d",
    "#231915", "#2b1f1a", "#352720", "#140d0a", "#1c130f", "#261a15", "#ffc08b", "#a08b7c",
};
constexpr Palette kVioletLight = {
    "#f8f7fc", "#ffffff", "#f1eff9", "#e7e4f4", "#ffffff", "#211b35", "#6f6a86", "#dcd8ec",
    "#6656d9", "#5546c4", "#4739ab", "#ffffff", "#e9e6fb", "#dedaf8", "#d2cdf5", "#2c2170",
    "#6656d9", "#5546c4", "#ffffff", "#bfbad3", "#aaa4c2", "#ffffff", "#16a34a", "#d97706",
    "#e0445f", "#c93650", "#ae2c44", "#ffffff", "#3b82f6", "#fcfbff", "#eeecf7", "#f1eff9",
    "#ffffff", "#f7f6fc", "#e6e3f2", "#0a0814", "#100d1d", "#181428", "#b4a8ff", "#8c87a3",
};
constexpr Palette kVioletDark = {
    "#0f0c19", "#161221", "#1c1729", "#241e34", "#1a1527", "#f2efff", "#a29cbd", "#2f2844",
    "#9a90ff", "#b2aaff", "#8378f0", "#140f2e", "#2a2450", "#332c5e", "#3c346c", "#f2efff",
    "#9a90ff", "#b2aaff", "#140f2e", "#4a4263", "#5b5277", "#f2efff", "#4ade80", "#fbbf24",
    "#ff6f8a", "#ff91a6", "#f0506e", "#2e0812", "#7cb4ff", "#161221", "#201a2e", "#0b0914",
    "#161221", "#1c1729", "#241e34", "#0a0814", "#100d1d", "#181428", "#b4a8ff", "#8c87a3",
};

// Matches the exact spelling, letter case included, and gives -1 for an unknown name, so callers
// must test the result before indexing.
int TokenIndex(std::string_view name) {
  auto it = std::find(kModeTokenNames.begin(), kModeTokenNames.end(), name);
  return it == kModeTokenNames.end() ? -1 : static_cast<int>(it - kModeTokenNames.begin());
}

AppearanceSkinModeTokens ModeOf(const Colors& colors) {
  AppearanceSkinModeTokens m;
  for (size_t i = 0; i < colors.size(); ++i) m.colors[i] = std::string(colors[i]);
  return m;
}

// Replaces the colour of each token, so nothing of the classic set remains. Neither index is
// checked: the slot table must cover all tokens and hold values from 0 to 39.
void tintAppearanceSkinMode(AppearanceSkinModeTokens& mode, const Palette& palette) {
  for (size_t i = 0; i < mode.colors.size(); ++i) {
    mode.colors[i] = std::string(palette[kPaletteSlotOfToken[i]]);
  }
}

AppearanceSkinTheme Theme(std::string_view id, std::string_view name, std::string_view description,
                          std::array<int64_t, 6> radii) {
  AppearanceSkinTheme t;
  t.id = std::string(id);
  t.name = std::string(name);
  t.description = std::string(description);
  // The lock follows from the id alone, so no other built-in can be locked.
  t.locked = id == "classic";
  // Themes other than classic carry these colours just until Tinted replaces them.
  t.tokens.light = ModeOf(kClassicLight);
  t.tokens.dark = ModeOf(kClassicDark);
  auto& c = t.tokens.components;
  std::copy(radii.begin(), radii.end(), c.values.begin());
  const std::array<int64_t, 10> rest = {36, 30, 42, 1, 2, 16, 500, 1, 120, 180};
  // The first six component values are the theme's radii, and these ten, equal in all built-ins,
  // follow. The offset must match the size of the radii array, or values land under the wrong
  // names.
  std::copy(rest.begin(), rest.end(), c.values.begin() + 6);
  c.shadow_style = "soft";
  return t;
}

// Works on its own copy and changes colours only; the id, texts, lock and component values pass
// through.
AppearanceSkinTheme Tinted(AppearanceSkinTheme t, const Palette& light, const Palette& dark) {
  tintAppearanceSkinMode(t.tokens.light, light);
  tintAppearanceSkinMode(t.tokens.dark, dark);
  return t;
}

// Each empty switch or danger colour takes the built-in theme's value, or
// else a related colour of the theme itself (read before any is filled).
void backfillAppearanceSkinModeColors(AppearanceSkinModeTokens& mode,
                                      const AppearanceSkinModeTokens* builtin) {
  // Pairs of a token and the token to borrow from. Both must be names in kModeTokenNames: for an
  // unknown one, Color hands out a scratch string and the filled value would be lost.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kFills = {{
      {"switchChecked", "primary"},
      {"switchCheckedHover", "primaryHover"},
      {"switchCheckedHandle", "primaryForeground"},
      {"switchUnchecked", "controlBorder"},
      {"switchUncheckedHover", "controlActive"},
      {"switchUncheckedHandle", "selectedForeground"},
      {"dangerHover", "danger"},
      {"dangerActive", "danger"},
      {"dangerForeground", "primaryForeground"},
  }};
  // Reading fallbacks from a copy keeps the result independent of the order of the pairs, even if
  // a fallback should one day be a filled token itself.
  const AppearanceSkinModeTokens own = mode;
  for (const auto& [token, fallback] : kFills) {
    std::string& value = mode.Color(token);
    // A value that is not blank stays as it is, spaces included; NormalizeSkinThemes trims it
    // afterwards.
    if (!Trim(value).empty()) continue;
    std::string from_builtin = builtin != nullptr ? Trim(builtin->Color(token)) : "";
    // A custom theme with primary #123456 and no switchChecked gets #123456. A theme with a
    // built-in's id gets that built-in's switchChecked instead, even if its own primary was
    // changed. If the fallback is blank too, the token stays blank.
    value = !from_builtin.empty() ? builtin->Color(token) : own.Color(fallback);
  }
}

bj::object ModeJson(const AppearanceSkinModeTokens& m) {
  bj::object o;
  for (size_t i = 0; i < m.colors.size(); ++i) o[kModeTokenNames[i]] = m.colors[i];
  return o;
}

Status DecodeMode(const bj::value* v, AppearanceSkinModeTokens& out) {
  // A missing or null mode is no error and leaves the colours as they were; blanks are dealt with
  // in normalisation.
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_object()) return WrongMemberType("mode tokens");
  for (size_t i = 0; i < kModeTokenNames.size(); ++i) {
    // Stops at the first failure with earlier colours already written; DecodeSkinTheme then
    // returns the error and drops the partly filled theme.
    ZX_RETURN_IF_ERROR(DecodeTextMember(v->get_object(), kModeTokenNames[i], out.colors[i]));
  }
  return Ok();
}

Status DecodeComponents(const bj::value* v, AppearanceSkinComponentTokens& out) {
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_object()) return WrongMemberType("components");
  const bj::object& o = v->get_object();
  for (size_t i = 0; i < kComponentTokenNames.size(); ++i) {
    const bj::value* n = o.if_contains(kComponentTokenNames[i]);
    // A missing or null number keeps the value that the output already holds.
    if (n == nullptr || n->is_null()) continue;
    if (n->is_int64()) {
      out.values[i] = n->get_int64();
    } else if (n->is_uint64() && n->get_uint64() <= INT64_MAX) {
      out.values[i] = static_cast<int64_t>(n->get_uint64());
    } else {
      return WrongMemberType(kComponentTokenNames[i]);
    }
  }
  return DecodeTextMember(o, "shadowStyle", out.shadow_style);
}

}  // namespace

const std::string& AppearanceSkinModeTokens::Color(std::string_view name) const {
  // The function returns a reference, so an unknown name needs an empty string that outlives the
  // call.
  static const std::string kEmpty;
  int i = TokenIndex(name);
  return i < 0 ? kEmpty : colors[i];
}

std::string& AppearanceSkinModeTokens::Color(std::string_view name) {
  // Gives writes to an unknown name somewhere harmless to go. It is per thread, so threads do not
  // share it, and it is cleared on each such call, so an earlier write does not show up again.
  static thread_local std::string scratch;
  int i = TokenIndex(name);
  if (i < 0) {
    scratch.clear();
    return scratch;
  }
  return colors[i];
}

AppearanceSkinTheme DefaultClassicAppearanceSkin() {
  return Theme("classic", "经典黑白", "项目原始样式 · 不可修改", {6, 6, 12, 12, 8, 4});
}

// Built anew on each call, so a caller may change its list freely. The ids must be lower-case,
// because NormalizeSkinThemes lowers stored ids before comparing them with these.
std::vector<AppearanceSkinTheme> DefaultSkinThemes() {
  std::vector<AppearanceSkinTheme> out;
  out.push_back(DefaultClassicAppearanceSkin());
  out.push_back(
      Tinted(Theme("studio-indigo", "青瓷工作室", "雾白青瓷 · 珊瑚点睛", {8, 8, 14, 14, 10, 5}),
             kIndigoLight, kIndigoDark));
  out.push_back(
      Tinted(Theme("warm-persimmon", "暖柿纸境", "米纸暖棕 · 柿橙强调", {10, 10, 16, 18, 12, 5}),
             kPersimmonLight, kPersimmonDark));
  out.push_back(
      Tinted(Theme("brand-violet", "霓光紫境", "冷白雾紫 · 夜幕电光", {7, 7, 12, 14, 9, 4}),
             kVioletLight, kVioletDark));
  return out;
}

// Repairs the given themes in place and keeps their number and order: missing built-ins are not
// added, duplicates stay, and an empty list stays empty.
std::vector<AppearanceSkinTheme> NormalizeSkinThemes(std::vector<AppearanceSkinTheme> themes) {
  const std::vector<AppearanceSkinTheme> builtins = DefaultSkinThemes();
  for (AppearanceSkinTheme& t : themes) {
    // The id comes first because both the lock and the search for the built-in compare the cleaned
    // form: " Classic " becomes "classic" and is then locked.
    t.id = ToLowerAscii(Trim(t.id));
    t.name = Trim(t.name);
    t.description = Trim(t.description);
    // Overrides whatever flag was stored, so a document can neither unlock classic nor lock
    // another theme.
    t.locked = t.id == "classic";
    const AppearanceSkinTheme* builtin = nullptr;
    for (const auto& b : builtins) {
      if (b.id == t.id) builtin = &b;
    }
    // Without a built-in of the same id the pointer is null, and blanks are filled from the
    // theme's own colours.
    backfillAppearanceSkinModeColors(t.tokens.light, builtin ? &builtin->tokens.light : nullptr);
    backfillAppearanceSkinModeColors(t.tokens.dark, builtin ? &builtin->tokens.dark : nullptr);
    for (auto* mode : {&t.tokens.light, &t.tokens.dark}) {
      // Runs after the backfill so that borrowed colours are cleaned as well: " #FFFFFF" becomes
      // "#ffffff". The text is not checked for being a colour.
      for (std::string& c : mode->colors) c = ToLowerAscii(Trim(c));
    }
    t.tokens.components.shadow_style = ToLowerAscii(Trim(t.tokens.components.shadow_style));
  }
  return themes;
}

// Members are added in a fixed order, which Boost.JSON keeps on output; colours and numbers follow
// their name tables.
bj::value SkinThemeJson(const AppearanceSkinTheme& theme) {
  bj::object components;
  for (size_t i = 0; i < kComponentTokenNames.size(); ++i) {
    components[kComponentTokenNames[i]] = theme.tokens.components.values[i];
  }
  components["shadowStyle"] = theme.tokens.components.shadow_style;
  bj::object tokens;
  tokens["light"] = ModeJson(theme.tokens.light);
  tokens["dark"] = ModeJson(theme.tokens.dark);
  tokens["components"] = std::move(components);
  bj::object o;
  o["id"] = theme.id;
  o["name"] = theme.name;
  o["description"] = theme.description;
  o["locked"] = theme.locked;
  o["tokens"] = std::move(tokens);
  return o;
}

Result<AppearanceSkinTheme> DecodeSkinTheme(const bj::value& v) {
  AppearanceSkinTheme t;
  // A null entry in a list becomes a default theme rather than an error.
  if (v.is_null()) return t;
  if (!v.is_object()) return WrongMemberType("theme");
  const bj::object& o = v.get_object();
  ZX_RETURN_IF_ERROR(DecodeTextMember(o, "id", t.id));
  ZX_RETURN_IF_ERROR(DecodeTextMember(o, "name", t.name));
  ZX_RETURN_IF_ERROR(DecodeTextMember(o, "description", t.description));
  // This flag lasts only until NormalizeSkinThemes sets it from the id.
  ZX_RETURN_IF_ERROR(DecodeBoolMember(o, "locked", t.locked));
  const bj::value* tokens = o.if_contains("tokens");
  // Missing or null tokens leave the theme's defaults, while any other value that is not an object
  // fails the whole theme.
  if (tokens != nullptr && !tokens->is_null()) {
    if (!tokens->is_object()) return WrongMemberType("tokens");
    const bj::object& to = tokens->get_object();
    ZX_RETURN_IF_ERROR(DecodeMode(to.if_contains("light"), t.tokens.light));
    ZX_RETURN_IF_ERROR(DecodeMode(to.if_contains("dark"), t.tokens.dark));
    ZX_RETURN_IF_ERROR(DecodeComponents(to.if_contains("components"), t.tokens.components));
  }
  return t;
}

}  // namespace zolvex::appearance
