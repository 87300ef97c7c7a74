// Who may call: the loopback rule (this machine, and from a page only of an
// acceptable origin), the workspace owner's token file, and the guards the
// routes call before working. A guard that returns false has already
// written its 403 refusal.
//
// The owner token is the file "agent_owner_token" of the data folder: 64
// hexadecimal characters made at the first check, 0600, compared in
// constant time.
//
// Safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "handler/ports.h"
#include "http/handler.h"

namespace zolvex::handler {

inline constexpr char kOwnerTokenFile[] = "agent_owner_token";

// The owner token, made and stored first when the file is missing,
// unreadable or blank.
Result<std::string> EnsureOwnerToken(const std::filesystem::path& data_dir);
// False when the token cannot be had, `presented` is empty or differs.
// `presented` is compared as given; callers trim it.
bool OwnerTokenMatches(const std::filesystem::path& data_dir, std::string_view presented);

bool IsLoopbackHost(std::string_view host);
bool IsLoopbackRequest(const http::Request& request);
// ZOLVEX_ALLOWED_ORIGINS split at ",", trimmed, blanks dropped.
std::vector<std::string> AllowedOrigins();
bool TrustedDesktopUI(const http::Request& request);

// `data_dir` is the folder of the owner token file.
bool RequireOwner(http::Request& request, http::ResponseWriter& writer,
                  const std::filesystem::path& data_dir);
bool RequireDesktopUITrust(http::Request& request, http::ResponseWriter& writer,
                           const std::filesystem::path& data_dir,
                           const std::function<bool(const http::Request&)>& desktop_trust);
bool RequireTrustedDesktopWritePrincipal(http::Request& request, http::ResponseWriter& writer,
                                         std::string_view refusal);

}  // namespace zolvex::handler
