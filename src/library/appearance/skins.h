// Skin themes of the appearance document: a theme is a named set of colour
// tokens for the light and the dark mode plus the component tokens (radii,
// heights, motion times, shadow style) the front end applies to controls.
// Four themes are built in; stored themes are normalised on every read and
// backfilled from the built-in theme of the same id. Pure values; safe from
// any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"

namespace boost::json {
class value;
class object;
}  // namespace boost::json

namespace zolvex::appearance {

// The colour tokens of one mode, in their fixed order; JSON keys as listed.
inline constexpr std::array<std::string_view, 50> kModeTokenNames = {
    "zadavu",
    "surface",
    "surfaceSubtle",
    "surfaceRaised",
    "overlay",
    "text",
    "textMuted",
    "border",
    "control",
    "controlHover",
    "controlActive",
    "controlBorder",
    "controlFocus",
    "controlDisabledBackground",
    "controlDisabledForeground",
    "switchChecked",
    "switchCheckedHover",
    "switchCheckedHandle",
    "switchUnchecked",
    "switchUncheckedHover",
    "switchUncheckedHandle",
    "primary",
    "primaryHover",
    "primaryActive",
    "primaryForeground",
    "selected",
    "selectedHover",
    "selectedActive",
    "selectedForeground",
    "icon",
    "iconMuted",
    "iconActive",
    "success",
    "warning",
    "danger",
    "dangerHover",
    "dangerActive",
    "dangerForeground",
    "info",
    "workspace",
    "workspaceGrid",
    "adminBackground",
    "adminSurface",
    "adminSubtle",
    "adminStrong",
    "authBackground",
    "authPanel",
    "authCard",
    "authAccent",
    "authMuted",
};

// The integer component tokens, in their fixed order; `shadowStyle` follows.
inline constexpr std::array<std::string_view, 16> kComponentTokenNames = {
    "buttonRadius",       "inputRadius",    "cardRadius",     "overlayRadius",
    "menuRadius",         "checkboxRadius", "controlHeight",  "controlHeightSmall",
    "controlHeightLarge", "borderWidth",    "focusRingWidth", "iconSize",
    "buttonFontWeight",   "hoverLift",      "motionFast",     "motionNormal",
};

struct AppearanceSkinModeTokens {
  std::array<std::string, kModeTokenNames.size()> colors;

  // The colour of a token by its JSON name; "" for an unknown name.
  const std::string& Color(std::string_view name) const;
  std::string& Color(std::string_view name);
};

struct AppearanceSkinComponentTokens {
  std::array<int64_t, kComponentTokenNames.size()> values{};
  std::string shadow_style;
};

struct AppearanceSkinTokens {
  AppearanceSkinModeTokens light;
  AppearanceSkinModeTokens dark;
  AppearanceSkinComponentTokens components;
};

struct AppearanceSkinTheme {
  std::string id;
  std::string name;
  std::string description;
  bool locked = false;
  AppearanceSkinTokens tokens;
};

// The four built-in themes, newly built on every call: "classic",
// "studio-indigo", "warm-persimmon", "brand-violet"; only "classic" locked.
std::vector<AppearanceSkinTheme> DefaultSkinThemes();
// The built-in classic theme alone.
AppearanceSkinTheme DefaultClassicAppearanceSkin();
// A normalised copy, same order and length: ids trimmed and lower-cased,
// `locked` only for "classic", empty switch and danger colours backfilled,
// colours and the shadow style trimmed and lower-cased.
std::vector<AppearanceSkinTheme> NormalizeSkinThemes(std::vector<AppearanceSkinTheme> themes);

boost::json::value SkinThemeJson(const AppearanceSkinTheme& theme);
// Decodes one stored theme onto an empty one: keys it lacks stay empty, a
// null keeps the value, a value of the wrong type is an error.
Result<AppearanceSkinTheme> DecodeSkinTheme(const boost::json::value& v);

}  // namespace zolvex::appearance
