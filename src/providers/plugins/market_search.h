// The plug-in market's search and README look-up (the rows themselves are
// MarketPluginItem of curated.h). The search merges the curated rows, the
// plug-in packages an npm registry's search finds and the installed package
// plug-ins into one list with every id once; the README comes from the
// installed package, then from the curated entry's address (or the same
// file on the GitHub CDN), then from the npm package documents.
//
// Service::SearchMarket and Service::FetchMarketReadme are built here; the
// helpers below are pure. Safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "providers/plugins/market_fetch.h"

namespace zolvex::plugins {

// A plug-in package by its name (it holds "zolvex-plugin", the catalogue
// package aside) or by one of its keywords ("zolvex-plugin", "pi-package").
bool IsZolvexMarketNpmPackage(std::string_view name, const std::vector<std::string>& keywords);

// "https://github.com/o/r[/tree/ref/sub]" as the raw address of its
// README.md ("main" without a tree path); "" for anything else.
std::string GithubTreeURLToRawReadme(std::string_view repository,
                                     const MarketAddresses& addresses = {});
// A raw-content file address as the same file on the GitHub CDN; "" when it
// is no raw-content address.
std::string GithubRawToJsDelivrURL(std::string_view raw, const MarketAddresses& addresses = {});
// The README addresses to try, the CDN form first when the registry is the
// mirror (or blank).
std::vector<std::string> ExpandReadmeMirrorURLs(std::string_view readme,
                                                std::string_view repository,
                                                std::string_view registry,
                                                const MarketNetwork& market);

}  // namespace zolvex::plugins
