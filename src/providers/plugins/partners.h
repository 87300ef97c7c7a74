// Partner plug-ins: the curated registry's built-in entries that the
// program installs by itself (each from an archive whose SHA-256 the entry
// gives, while its time window is live) and, among them, the partners the
// partner page shows with their links, promotion text and cached logo.
//
// Service::PartnerCatalogSnapshot, InstallMissingLiveBuiltins and
// NextPartnerSyncDelay are built here (see service.h), with the health
// check of an installed official copy and the keys page the desktop shell
// opens.
//
// Process-wide state: the last install error of each built-in and the
// installs in flight, both keyed by "<data folder>|<plug-in id>" and held
// in memory only, under one lock that is never held across a file, network
// or install step. Safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "providers/plugins/curated.h"
#include "providers/plugins/view.h"

namespace zolvex::plugins {

// One row of the partner page.
struct PartnerDescriptor {
  std::string id;
  std::string preset_id;
  std::string name;
  bool live = false;
  bool retired = false;
  bool installed = false;
  bool repair_needed = false;
  bool enabled = false;
  bool icon_pending = false;
  std::string install_error;
  std::string install_error_kind;  // "conflict" or "transient"
  std::string from, until;
  std::string keys_url, website_url;
  std::string icon_url;  // the local address of the cached logo
  std::string promo_text;
  bool operator==(const PartnerDescriptor&) const = default;
};

struct PartnerCatalogResult {
  std::vector<PartnerDescriptor> partners;
  // The registry came from the network now or from the memory copy.
  bool complete = false;
};
std::string PartnerDescriptorToJson(const PartnerDescriptor& row);
// {"partners":[...],"complete":bool}
std::string PartnerCatalogToJson(const PartnerCatalogResult& result);

// The installed copy `view` of official plug-in `id` is sound: an official
// source; for a curated built-in also a package folder that verifies as
// its hot-update revision, and, when the registry offers the installed
// version with a 64-digit digest, the archive it came from has that digest.
bool IsHealthyOfficialPartnerInstalled(std::string_view data_dir, std::string_view id,
                                       std::string_view expected_version,
                                       std::string_view expected_sha256, const View& view);

// The page where the user obtains keys of a partner, by plug-in id or
// preset id, from the curated registry (its cache in <data>/plugins).
// Fails "未指定合作伙伴标识", "无法读取合作伙伴列表", "解析合作伙伴列表失败"
// or "未找到合作伙伴 \"…\" 的有效跳转链接".
Result<std::string> ResolvePartnerKeysURL(const Context& ctx, std::string_view data_dir,
                                          std::string_view partner, const CuratedSources& sources);

}  // namespace zolvex::plugins
