// Who may call: the loopback rule (this machine, and from a page only of an
// acceptable origin) and the guards the routes call before working. A guard
// that returns false has already written its 403 refusal.
//
// The owner token is agentops' (the file "agent_owner_token" of the data
// folder); its functions are named here too, since every guard reads it.
//
// Safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agentops/credentials.h"
#include "app/handler/ports.h"
#include "system/http/handler.h"

namespace zolvex::handler {

using agentops::EnsureOwnerToken;
using agentops::kOwnerTokenFile;
using agentops::OwnerTokenMatches;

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
// Where the workspace has no launch token, a write from loopback TCP must
// carry the owner token; the workspace socket (peer checked) and in-process
// calls are admitted as before.
bool RequireTrustedDesktopWritePrincipal(http::Request& request, http::ResponseWriter& writer,
                                         std::string_view refusal);

}  // namespace zolvex::handler
