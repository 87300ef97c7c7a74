/*
 * Works out how the agent host is started: its command, its settings and the environment the child
 * process gets. The command comes from the owner-only config file or from the bundled layout, and
 * CommandParts turns either into a list of words. For the environment, BuildEnv first filters what
 * the process inherited, then adds the proxy settings and last sets the host's own variables from
 * the provider and launch inputs. The functions share no mutable state; what they need arrives as
 * arguments, apart from files on disk and the process environment that ProcessEnviron copies.
 */
#include "agents/assistantruntime/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/json.hpp>
#include <cerrno>
#include <cstdio>

#include "agents/assistantruntime/host_error.h"
#include "base/kernel/environment_names.h"
#include "base/kernel/files.h"
#include "base/kernel/json.h"
#include "base/kernel/logger.h"
#include "base/kernel/owner_only.h"
#include "base/kernel/text.h"
#include "providers/agenthost/bundled.h"
#include "system/channelurl/join.h"

// POSIX leaves this declaration to the program. It stands outside the namespace so that it names
// the C library's variable.
extern char** environ;

namespace zolvex::assistantruntime {
namespace {

namespace json = boost::json;

// stat follows links, so a link to a file counts. Whatever exists and is not a directory passes;
// an empty path or a failing stat gives false.
bool IsFile(const std::filesystem::path& p) {
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Trimmed and in capitals, so "http_proxy=x" is compared as HTTP_PROXY. An entry without "=" would
// be taken whole as the name.
std::string NameOf(std::string_view entry) {
  size_t eq = entry.find('=');
  return ToUpperAscii(Trim(entry.substr(0, eq)));
}

// Compared with names already in capitals, so entries must be written in capitals. The size must
// follow the list: a larger number would leave empty entries, which match an empty name.
constexpr std::array<std::string_view, 31> kAlwaysStripped = {
    "NPM_TOKEN",
    "NODE_AUTH_TOKEN",
    "XAI_API_KEY",
    "GROQ_API_KEY",
    "OPENAI_API_KEY",
    "OPENAI_ORG_ID",
    "OPENAI_ORGANIZATION",
    "OPENAI_API_BASE",
    "OPENAI_BASE_URL",
    "GEMINI_API_KEY",
    "GOOGLE_API_KEY",
    "GOOGLE_GENERATIVE_AI_API_KEY",
    "CLAUDE_API_KEY",
    "ANTHROPIC_API_KEY",
    "ANTHROPIC_AUTH_TOKEN",
    "ANTHROPIC_BASE_URL",
    "COHERE_API_KEY",
    "MISTRAL_API_KEY",
    "DEEPSEEK_API_KEY",
    "TOGETHER_API_KEY",
    "FIREWORKS_API_KEY",
    "PERPLEXITY_API_KEY",
    "AZURE_OPENAI_API_KEY",
    "AZURE_OPENAI_ENDPOINT",
    "AWS_ACCESS_KEY_ID",
    "AWS_SECRET_ACCESS_KEY",
    "AWS_SESSION_TOKEN",
    kEnvZolvexOpsURL,
    kEnvZolvexOpsPipe,
    kEnvZolvexOwnerToken,
    kEnvZolvexAgentHostURL,
};

// These names are used twice: they are exempt from the prefix rule in StripInheritedKey and
// admitted by AllowedInherited. A setting the user may pass through the environment needs to be
// added only here.
constexpr std::array<std::string_view, 10> kTuning = {
    kEnvZolvexAgentThinking,           kEnvZolvexAgentReadOnly,
    kEnvZolvexAgentMaxTokens,          kEnvZolvexAgentMaxRequests,
    kEnvZolvexAgentAllowedOrigin,      kEnvZolvexAgentContextWindow,
    kEnvZolvexAgentTurnTimeoutMS,      kEnvZolvexAgentTotalRequestBudget,
    kEnvZolvexAgentMaxRequestsPerTurn, kEnvZolvexAgentMaxToolStepsPerTurn,
};

// What the child may inherit at all, before the strip list applies.
bool AllowedInherited(const std::string& name) {
  static constexpr std::array<std::string_view, 11> kExact = {
      "PATH",
      "HOME",
      "USER",
      "LANG",
      "TZ",
      "TMPDIR",
      "HTTP_PROXY",
      "HTTPS_PROXY",
      "NO_PROXY",
      "ALL_PROXY",
      "NODE_USE_ENV_PROXY",
  };
  for (std::string_view n : kExact) {
    if (name == n) return true;
  }
  // Whole families by prefix, for example LC_ALL and XDG_CONFIG_HOME.
  if (name.starts_with("LC_") || name.starts_with("XDG_")) return true;
  for (std::string_view n : kTuning) {
    if (name == n) return true;
  }
  return false;
}

// Removes the suffix at most once and leaves a text without it unchanged.
std::string TrimSuffix(std::string s, std::string_view suffix) {
  if (!suffix.empty() && s.ends_with(suffix)) s.resize(s.size() - suffix.size());
  return s;
}

}  // namespace

// All or nothing: one member of the wrong type, such as a number for "model", discards the whole
// file, while an absent or null member keeps its default. Apart from the warning about ownership,
// the caller can't tell the reasons for an empty result apart.
std::optional<HostConfig> ReadHostConfig(const std::filesystem::path& data_dir) {
  if (data_dir.empty()) return std::nullopt;
  const std::filesystem::path path = data_dir / kConfigFileName;
  auto text = ReadFileLimited(path, 1 << 20);
  if (!text) return std::nullopt;
  // Checked before the content is used, because hostCommand names a program to be started and must
  // not come from a file that others can change.
  if (auto owner = CheckOwnerOnlyPath(path); !owner) {
    ProcessLogger().Warn("assistantruntime: ignoring agent_config.json that is not owner-only: " +
                         owner.error().Text());
    return std::nullopt;
  }
  auto object = ParseJsonObject(*text);
  if (!object) return std::nullopt;
  HostConfig config;
  // Returns false only for a value of the wrong type; absent and null count as success and leave
  // `into` alone.
  auto text_of = [&](std::string_view key, std::string& into) {
    const json::value* v = object->if_contains(key);
    if (v == nullptr || v->is_null()) return true;
    if (!v->is_string()) return false;
    into = std::string(v->as_string());
    return true;
  };
  if (!text_of("model", config.model) || !text_of("hostCommand", config.host_command) ||
      !text_of("updatedAt", config.updated_at)) {
    return std::nullopt;
  }
  if (const json::value* args = object->if_contains("hostArgs");
      args != nullptr && !args->is_null()) {
    if (!args->is_array()) return std::nullopt;
    std::vector<std::string> list;
    for (const json::value& a : args->as_array()) {
      if (!a.is_string()) return std::nullopt;
      list.emplace_back(a.as_string());
    }
    // Set only when the member is there, since CommandParts treats a missing list differently from
    // a given one.
    config.host_args = std::move(list);
  }
  return config;
}

// Writes a temporary file in the same folder and renames it over the config, so a reader sees
// either the old file or the complete new one. A failure at any step before the rename leaves the
// old file in place.
Status WriteHostConfig(const std::filesystem::path& data_dir, const HostConfig& config) {
  json::object o;
  o["model"] = config.model;
  o["hostCommand"] = config.host_command;
  if (config.host_args && !config.host_args->empty()) {
    json::array args;
    for (const std::string& a : *config.host_args) args.emplace_back(a);
    o["hostArgs"] = std::move(args);
  }
  if (!config.updated_at.empty()) o["updatedAt"] = config.updated_at;
  std::string body = WriteJson(o, {.indent = 2});

  ZX_ASSIGN_OR_RETURN(CreatedTempFile tmp, CreateTempFile(data_dir, ".agent-config-*", 0600));
  // Removes the temporary file on each early return. After a successful rename that path no longer
  // exists and the removal does nothing; the error_code overload keeps the destructor from
  // throwing.
  struct Cleanup {
    std::filesystem::path path;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  } cleanup{tmp.path};
  // Comes before the first byte of the body, so the content is never in a file with wider access.
  // ReadHostConfig would also ignore a file that is not owner-only.
  Status written = RestrictToOwner(tmp.fd);
  // write may take only part of the body, so the offset moves on by what was taken; an interrupted
  // call is repeated.
  for (size_t off = 0; written && off < body.size();) {
    ssize_t n = ::write(tmp.fd, body.data() + off, body.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      written = Fail(Error::Errno("write " + tmp.path.string()));
      break;
    }
    off += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (written && ::fsync(tmp.fd) != 0) written = Fail(Error::Errno("sync " + tmp.path.string()));
  // The descriptor is closed after a failure too, and the first error is the one kept.
  if (::close(tmp.fd) != 0 && written) written = Fail(Error::Errno("close " + tmp.path.string()));
  ZX_RETURN_IF_ERROR(written);
  if (::rename(tmp.path.c_str(), (data_dir / kConfigFileName).c_str()) != 0) {
    return Fail(Error::Errno("rename " + tmp.path.string()));
  }
  return Ok();
}

HostConfig BundledConfig(std::string_view executable_path, std::string_view platform) {
  // The shipped layout is found in one place, for the plug-in host and
  // skill scripts too.
  agenthost::HostConfig found =
      agenthost::BundledConfig(std::filesystem::path(executable_path), platform);
  // Without a bundled host the result is a default config, whose empty host_command is what
  // callers test. Model and update time are not set in either case.
  if (found.host_command.empty()) return {};
  HostConfig config;
  config.host_command = std::move(found.host_command);
  config.host_args = std::move(found.host_args);
  return config;
}

// The npm script is looked up relative to the bundled runtime. Outside Windows, a runtime at
// "x/bin/node" leads to "x/bin/../lib/node_modules/npm/bin/npm-cli.js"; the ".." stays in the
// path. The result is the runtime followed by the script, or empty when either is missing.
std::vector<std::string> BundledNpmCommand(std::string_view executable_path,
                                           std::string_view platform) {
  HostConfig bundled = BundledConfig(executable_path, platform);
  if (bundled.host_command.empty()) return {};
  const std::filesystem::path runtime_dir =
      std::filesystem::path(bundled.host_command).parent_path();
  std::filesystem::path npm =
      platform == "windows"
          ? runtime_dir / "node_modules" / "npm" / "bin" / "npm-cli.js"
          : runtime_dir / ".." / "lib" / "node_modules" / "npm" / "bin" / "npm-cli.js";
  if (!IsFile(npm)) return {};
  return {bundled.host_command, npm.string()};
}

// Three forms are tried in order. With an argument list the command is taken as it stands. Without
// one, a command that names an existing file stays one word, so "/opt/My App/node" survives its
// blank. Anything else is split at blanks, and quotes have no meaning: node "a b" becomes three
// words.
Result<std::vector<std::string>> CommandParts(const HostConfig& config) {
  std::vector<std::string> parts;
  if (config.host_args) {
    parts.push_back(config.host_command);
    parts.insert(parts.end(), config.host_args->begin(), config.host_args->end());
  } else if (IsFile(config.host_command)) {
    parts.push_back(config.host_command);
  } else {
    std::string_view rest = config.host_command;
    while (!rest.empty()) {
      size_t start = rest.find_first_not_of(" \t\r\n\v\f");
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      size_t end = rest.find_first_of(" \t\r\n\v\f");
      // For the last word `end` is npos, and substr then takes all that remains.
      parts.emplace_back(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
  }
  // A single empty word comes from an empty command with an empty argument list.
  if (parts.empty() || (parts.size() == 1 && parts[0].empty())) {
    return Fail(NewHostError(kEmptyHostCommand));
  }
  return parts;
}

// Normalizes the name itself, so callers may pass it raw. The fixed list is checked first; after
// that, names with the agent prefix are stripped unless they are tuning settings.
bool StripInheritedKey(std::string_view raw) {
  const std::string name = ToUpperAscii(Trim(raw));
  for (std::string_view n : kAlwaysStripped) {
    if (name == n) return true;
  }
  if (!name.starts_with(kEnvZolvexAgentPrefix)) return false;
  for (std::string_view n : kTuning) {
    if (name == n) return false;
  }
  return true;
}

// An entry must pass both tests: FOO=1 is not stripped but is not on the allowed list either, so
// it is dropped. Kept entries are passed on unchanged, in their original spelling.
std::vector<std::string> FilterInheritedEnv(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const std::string& e : entries) {
    if (e.find('=') == std::string::npos) continue;
    const std::string name = NameOf(e);
    if (StripInheritedKey(name) || !AllowedInherited(name)) continue;
    out.push_back(e);
  }
  return out;
}

// Exact, case-sensitive comparison; an unknown or empty protocol falls back to the OpenAI
// completions kind.
std::string APIKind(std::string_view protocol) {
  if (protocol == "responses") return "openai-responses";
  if (protocol == "claude-api") return "anthropic-messages";
  if (protocol == "gemini-generate-content" || protocol == "google-gemini-generate-content") {
    return "google-generative-ai";
  }
  return "openai-completions";
}

// Gives the base without the endpoint path. For the OpenAI and Google kinds the endpoint is joined
// on and then cut off again, which leaves the version part as Join settled it. For Anthropic a
// trailing "/v1" is removed instead, and a raw base is marked with "#".
std::string HostBaseURL(std::string_view base_url, std::string_view protocol) {
  const std::string cleaned = channelurl::CleanBase(base_url);
  if (cleaned.empty()) return {};
  const std::string kind = APIKind(protocol);
  if (kind == "anthropic-messages") {
    if (channelurl::IsRawBase(base_url)) return cleaned + "#";
    return TrimSuffix(cleaned, "/v1");
  }
  const std::string normalized = channelurl::NormalizeBase(base_url);
  if (kind == "google-generative-ai") {
    return TrimSuffix(channelurl::Join(normalized, "/v1beta/models", "/v1beta"), "/models");
  }
  const std::string path = kind == "openai-responses" ? "/responses" : "/chat/completions";
  return TrimSuffix(channelurl::Join(normalized, path, "/v1"), path);
}

// Takes what follows the last colon, so "[::1]:9000" gives 9000. No colon, or a number outside 0
// to 65535 such as 70000, gives 8080; port 0 is passed through.
int BackendPort(std::string_view addr) {
  const std::string trimmed = Trim(addr);
  size_t colon = trimmed.rfind(':');
  if (colon == std::string::npos) return 8080;
  auto port = ParseDecimalInt(std::string_view(trimmed).substr(colon + 1));
  if (!port || *port < 0 || *port > 65535) return 8080;
  return static_cast<int>(*port);
}

// The result ends in "/api" exactly once: "host", "host/" and "host/api/" all become "host/api".
// With nothing left after trimming, it is the loopback address with the backend's port; the host
// part of backend_addr is not used.
std::string OpsBaseURL(std::string_view ops_url, std::string_view backend_addr) {
  std::string url = Trim(ops_url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (url.empty()) return "http://127.0.0.1:" + std::to_string(BackendPort(backend_addr)) + "/api";
  if (url.ends_with("/api")) return url;
  return url + "/api";
}

std::string ReadTokenFile(const std::filesystem::path& data_dir, std::string_view name) {
  // With an empty folder the joined path would be the bare name, looked up in the working
  // directory.
  if (Trim(data_dir.string()).empty()) return {};
  auto text = ReadFileLimited(data_dir / name, 4096);
  return text ? Trim(*text) : std::string();
}

std::string ReadHostToken(std::string_view env_token, const std::filesystem::path& data_dir) {
  std::string token = Trim(env_token);
  if (!token.empty()) return token;
  return ReadTokenFile(data_dir, kHostTokenFileName);
}

// Removes all earlier entries of the name, so duplicates collapse into one at the end. The "=" in
// the prefix keeps AB=1 when A is set; the comparison is case-sensitive.
void SetEnv(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  const std::string prefix = std::string(name) + "=";
  std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
  env.push_back(prefix + std::string(value));
}

// The order matters: the proxy step works on the filtered list, and the SetEnv calls come last so
// that their values replace inherited ones.
std::vector<std::string> BuildEnv(const EnvSources& sources, const LaunchInputs& in) {
  std::vector<std::string> env = FilterInheritedEnv(sources.environ);
  env = desktopnet::NodeProxyEnvironment(sources.proxy, env,
                                         channelurl::CleanBase(in.provider.base_url));
  const assistant::Provider& p = in.provider;
  SetEnv(env, kEnvZolvexAgentDataDir, sources.data_dir);
  SetEnv(env, kEnvZolvexAgentModel, p.model);
  SetEnv(env, kEnvZolvexAgentBaseURL, HostBaseURL(p.base_url, p.protocol));
  SetEnv(env, kEnvZolvexAgentAPI, APIKind(p.protocol));
  SetEnv(env, kEnvZolvexOpsURL, OpsBaseURL(in.ops_url, sources.backend_addr));
  SetEnv(env, kEnvZolvexAgentHostToken, sources.host_token);
  SetEnv(env, kEnvZolvexAgentDesktopToken, in.desktop_token);
  SetEnv(env, kEnvZolvexAgentAPIKey, p.api_key);
  // Without a positive value nothing is set, so a context window inherited as a tuning setting
  // stays in force. The same holds for the token limit below.
  if (p.context_window > 0) {
    SetEnv(env, kEnvZolvexAgentContextWindow, std::to_string(p.context_window));
  }
  if (p.max_tokens > 0) SetEnv(env, kEnvZolvexAgentMaxTokens, std::to_string(p.max_tokens));
  // Without a port the variable is present but empty, which also replaces any earlier value.
  SetEnv(env, kEnvZolvexAgentPort, in.port > 0 ? std::to_string(in.port) : "");
  SetEnv(env, kEnvZolvexAgentInstanceNonce, in.nonce);
  SetEnv(env, kEnvZolvexAgentListenFD, in.listen_fd);
  SetEnv(env, kEnvZolvexAgentPipe, Trim(in.pipe_path));
  SetEnv(env, kEnvZolvexOpsPipe, Trim(in.ops_pipe));
  SetEnv(env, kEnvZolvexAgentLifetimeStdin, "1");
  // Owner token and host URL are handed over empty, whatever the earlier steps left in the list.
  SetEnv(env, kEnvZolvexOwnerToken, "");
  SetEnv(env, kEnvZolvexAgentHostURL, "");
  return env;
}

// Copies the strings, so later changes to the environment don't affect the list. No other thread
// may change the environment during the loop. The null check covers an environment that was
// cleared.
std::vector<std::string> ProcessEnviron() {
  std::vector<std::string> out;
  for (char** e = ::environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace zolvex::assistantruntime
