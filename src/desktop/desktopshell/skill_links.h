// Deep links of the "zolvex:" scheme and the outside pages the window may
// open. A skill link asks to install one release of a skill from the
// market: "zolvex://skills/install?id=<skill>&version=<release>", at most
// 1,024 bytes, both values market identifiers. It becomes the page's route
// "/skills?releaseId=<release>&skillId=<skill>". A skills site address may
// be opened when it names a path under "/skills" on the product's public
// host over https, or on this machine over http (a developer's page).
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "base/kernel/not_built.h"

namespace zolvex::desktopshell {

inline constexpr char kSkillLinkInvalid[] = "技能链接无效";
inline constexpr char kSkillLinkNeedsIds[] = "技能链接必须指定有效的技能和版本";
inline constexpr char kOnlySkillPages[] = "只能打开 Zolvex 技能页面";

// The page's route for a skill link, or "技能链接无效" (not a link of the
// grammar up to its query) / "技能链接必须指定有效的技能和版本" (the query).
Result<std::string> SkillLinkRoute(std::string_view link);

// Whether the address is a skills page the window may open in the browser.
bool ValidSkillWebsite(std::string_view address);

// "^[A-Za-z0-9][A-Za-z0-9_.-]{0,127}$", the market's identifiers.
bool IsSkillMarketIdentifier(std::string_view id);

// The key page of a partner plug-in provider, from the curated plug-in
// registry as the program reads it (the network, then the cache in the
// data folder and the copy shipped with the market plug-in). Fails
// "未指定合作伙伴标识" for a blank partner before anything is read.
Result<std::string> ResolvePartnerKeysURL(const Context& ctx, std::string_view data_dir,
                                          std::string_view partner_id);

}  // namespace zolvex::desktopshell
