/*
 * Turns a plugin source into a local archive or folder, and answers plain GET requests for market
 * data, under the limits held in a MarketNetwork. Each download path first decides whether the
 * address may be contacted, then hands a redirect rule to the HTTP client so that later hops meet
 * a check of their own. Tarball downloads expand one address into candidates and try them in
 * order, and the GitHub route builds on that before unpacking and choosing a subfolder. The npm
 * route instead runs npm as a child process in a staging folder and reads the result back from
 * disk. MarketNetworkFromEnv fills the host and registry sets that the request functions later
 * consult.
 */
#include "providers/plugins/market_fetch.h"

#include <sys/stat.h>

#include <boost/json.hpp>
#include <system_error>

#include "base/kernel/app_error.h"
#include "base/kernel/environment_names.h"
#include "base/kernel/files.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/procrun/runner.h"
#include "providers/plugins/record_text.h"
#include "providers/plugins/registry_record.h"
#include "providers/plugins/tar_unpack.h"
#include "providers/protocol/url_escape.h"
#include "system/outbound/client.h"
#include "system/outbound/mirrors.h"
#include "system/outbound/url.h"

namespace zolvex::plugins {
namespace {

namespace fs = std::filesystem;

// 64 << 20 is 67,108,864 bytes. The size-limit message in DownloadMirroredTarball spells out 64
// MB, so the two must change together.
constexpr int64_t kArchiveMaxBytes = int64_t{64} << 20;
// Passed afresh for each candidate address, so the total wait grows with the number of mirrors
// tried.
constexpr auto kAttemptTimeout = std::chrono::seconds(30);

// Builds the user-facing error: the same number goes into both status and code, while reason is
// the stable word that callers can match on.
Error Refusal(int status, std::string reason, std::string message) {
  AppError e;
  e.status = e.code = status;
  e.reason = std::move(reason);
  e.message = std::move(message);
  return e.ToError();
}

// A null network pointer means the process-wide default, so callers need not set one.
const outbound::Network& NetworkOf(const MarketNetwork& market) {
  return market.network ? *market.network : outbound::Network::Default();
}

// Gives scheme, host and port in one comparable form. The host is lower-cased here, so two
// addresses that differ only in host case count as the same origin.
std::string OriginText(const outbound::ParsedURL& u) {
  return u.scheme + "://" + ToLowerAscii(u.HostForAuthority()) + ":" +
         std::to_string(u.port_number);
}

}  // namespace

// Entries must be lower case and without a port: ValidateMarketOutboundURL lower-cases the host
// and then looks for an exact match, so a subdomain needs its own entry.
std::set<std::string> DefaultMarketHosts() {
  return {"cdn.jsdelivr.net",
          "raw.githubusercontent.com",
          "github.com",
          "objects.githubusercontent.com",
          "release-assets.githubusercontent.com",
          "codeload.github.com",
          "ghfast.top",
          "gh-proxy.com",
          "registry.npmmirror.com",
          "cdn.npmmirror.com",
          "registry.npmjs.org"};
}

// Runs the cheap textual checks first and consults the network policy last. It is called for the
// first address and again for each redirect target, so both obey the same host table.
Status ValidateMarketOutboundURL(const Context& ctx, std::string_view url,
                                 const MarketNetwork& market) {
  auto parsed = outbound::ParseURL(Trim(url));
  // Userinfo is refused because credentials before the host can make an address look as if it
  // points somewhere else.
  if (!parsed || parsed->host.empty() || parsed->has_userinfo) return Fail("无效的市场资源地址");
  const std::string host = ToLowerAscii(parsed->host);
  if (parsed->scheme != "https") return Fail("市场远程地址必须使用 HTTPS");
  if (!market.hosts.contains(host)) {
    return Fail("不允许访问未授权的市场域名 " + QuoteText(host));
  }
  const outbound::TargetPolicy& policy = NetworkOf(market).policy();
  const std::string request_url = parsed->RequestURL();
  // The kind picks which policy check applies here, and DoMarketGetRequest picks its transport by
  // the same test. The two choices must stay in step.
  if (market.kind == outbound::TargetKind::kStrictPublic) {
    ZX_RETURN_IF_ERROR(policy.ValidateStrictPublicHTTPSURLContext(ctx, request_url));
  } else {
    ZX_RETURN_IF_ERROR(policy.ValidatePublicHTTPSURLContext(ctx, request_url));
  }
  return Ok();
}

// Reads the two registry settings. An unset, blank or unparsable value is skipped and leaves the
// fields of MarketNetwork as they were.
MarketNetwork MarketNetworkFromEnv(const EnvLookup& env) {
  MarketNetwork market;
  // Cleans one setting and, if it is usable, records it in three places: the address field, the
  // host table and the set of deployment registries. It returns the lower-cased host, or an empty
  // string when nothing was recorded. Trailing slashes are dropped because DoNpmRegistryGetRequest
  // strips them too before looking the registry up by exact text.
  auto take = [&market](std::string_view value, std::string* address) -> std::string {
    std::string text = Trim(value);
    while (text.ends_with('/')) text.pop_back();
    if (text.empty()) return "";
    auto parsed = outbound::ParseURL(text);
    if (!parsed || parsed->host.empty()) return "";
    *address = text;
    market.hosts.insert(ToLowerAscii(parsed->host));
    market.deployment_registries.insert(text);
    return ToLowerAscii(parsed->host);
  };
  take(env(kEnvZadavuNPMRegistryURL), &market.addresses.npm_public);
  // Only the mirror's host is kept as a domain as well; ExpandTarballMirrorURLs passes it on in
  // the mirror settings.
  if (std::string host = take(env(kEnvZadavuNPMMirrorURL), &market.addresses.npm_mirror);
      !host.empty()) {
    market.npm_mirror_domain = host;
  }
  return market;
}

// Any HTTP status counts as a successful result here, so callers must look at the status
// themselves. Errors stand for refused addresses and failed fetches.
Result<MarketResponse> DoMarketGetRequest(const Context& ctx, std::string_view url,
                                          Duration timeout, std::string_view accept,
                                          int64_t max_body, const MarketNetwork& market) {
  ZX_RETURN_IF_ERROR(ValidateMarketOutboundURL(ctx, url, market));
  const outbound::Network& network = NetworkOf(market);
  // The rule captures market by reference, which works because the client that holds it lives only
  // inside this call.
  outbound::RedirectRule rule = [&market](const Context& hop, outbound::HttpRequest& next,
                                          const std::vector<outbound::HttpRequest>& via) -> Status {
    // Stops a redirect loop: once five earlier requests are recorded in via, the next hop is
    // refused before its address is even checked.
    if (via.size() >= 5) return Fail("重定向次数过多");
    return ValidateMarketOutboundURL(hop, next.url, market);
  };
  const bool strict = market.kind == outbound::TargetKind::kStrictPublic;
  outbound::HttpClient client(
      strict ? network.StrictPublicHTTPSTransport() : network.PolicyTransport(), rule, timeout);
  outbound::HttpRequest request;
  // The dereference relies on the validation above, which has already parsed the same trimmed text
  // and returned early if that failed.
  request.url = outbound::ParseURL(Trim(url))->RequestURL();
  if (!accept.empty()) request.headers.Set("Accept", std::string(accept));
  // The strict transport gets the caller's context unchanged, while the policy transport gets one
  // wrapped by WithPublicHTTPS. DoNpmRegistryGetRequest uses that same transport with the bare
  // context.
  const Context call = strict ? ctx : outbound::WithPublicHTTPS(ctx);
  ZX_ASSIGN_OR_RETURN(outbound::HttpClient::Fetched fetched,
                      client.Fetch(call, std::move(request), max_body));
  return MarketResponse{fetched.head.status, std::move(fetched.body)};
}

// Joins base and path and chooses between two regimes. A registry found in deployment_registries
// is held to its own origin and the general outbound policy, with no HTTPS demand or host table
// lookup here; any other goes through DoMarketGetRequest and its checks.
Result<MarketResponse> DoNpmRegistryGetRequest(const Context& ctx, std::string_view base,
                                               std::string_view path, Duration timeout,
                                               std::string_view accept, int64_t max_body,
                                               const MarketNetwork& market) {
  std::string registry = Trim(base);
  while (registry.ends_with('/')) registry.pop_back();
  const std::string url = registry + std::string(path);
  if (!market.deployment_registries.contains(registry)) {
    return DoMarketGetRequest(ctx, url, timeout, accept, max_body, market);
  }
  // The path must not reach past the registry's own origin.
  auto own = outbound::ParseURL(registry);
  // The joined text is parsed again because a path without a leading slash could alter the
  // authority: ":99/x" would add a port, and "@other/x" would turn the registry's host into
  // userinfo.
  auto target = outbound::ParseURL(url);
  if (!path.starts_with('/') || !own || !target || target->has_userinfo ||
      OriginText(*target) != OriginText(*own)) {
    return Fail("无效的市场资源地址");
  }
  const outbound::Network& network = NetworkOf(market);
  const std::string origin = OriginText(*own);
  ZX_RETURN_IF_ERROR(network.policy().ValidateOutboundURLContext(ctx, target->RequestURL()));
  // Where a redirect leads is the registry's answer, not the deployment's
  // setting: it may only move within the registry.
  outbound::RedirectRule rule = [&network, &origin](
                                    const Context& hop, outbound::HttpRequest& next,
                                    const std::vector<outbound::HttpRequest>& via) -> Status {
    if (via.size() >= 5) return Fail("重定向次数过多");
    auto to = outbound::ParseURL(next.url);
    if (!to || to->host.empty() || to->has_userinfo) return Fail("无效的市场资源地址");
    // Scheme and port count too, so a redirect from https to http on the same host is refused.
    if (OriginText(*to) != origin) {
      return Fail("不允许访问未授权的市场域名 " + QuoteText(ToLowerAscii(to->host)));
    }
    ZX_RETURN_IF_ERROR(network.policy().ValidateOutboundURLContext(hop, next.url));
    return Ok();
  };
  outbound::HttpClient client(network.PolicyTransport(), rule, timeout);
  outbound::HttpRequest request;
  request.url = target->RequestURL();
  if (!accept.empty()) request.headers.Set("Accept", std::string(accept));
  ZX_ASSIGN_OR_RETURN(outbound::HttpClient::Fetched fetched,
                      client.Fetch(ctx, std::move(request), max_body));
  return MarketResponse{fetched.head.status, std::move(fetched.body)};
}

// Prepares an address for error messages. Text that does not parse is replaced whole, since there
// is no telling which part of it is sensitive.
std::string RedactMarketURL(std::string_view url) {
  auto parsed = outbound::ParseURL(Trim(url));
  if (!parsed || parsed->host.empty()) return "<redacted-url>";
  return parsed->WithoutUserinfoAndFragment();
}

// Returns at most the last n lines of the trimmed text. With "a\nb\nc" and n = 2, three lines are
// found, from is 1 and the result is "b\nc". Empty text yields one empty line and so an empty
// result.
std::string LastLines(std::string_view text, size_t n) {
  const std::string s = Trim(text);
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    const size_t nl = s.find('\n', start);
    // The views point into s, so s must outlive the vector. For the last line npos is passed as
    // the length, which means up to the end.
    lines.push_back(std::string_view(s).substr(start, nl == std::string::npos ? nl : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  const size_t from = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += "\n";
    out += lines[i];
  }
  return out;
}

// Separates an address from a checksum carried in its fragment: "#sha256=AB12" yields the digest
// "ab12". Length and characters are not checked here, and any other fragment gives an empty
// digest. An address that does not parse comes back unchanged.
std::pair<std::string, std::string> SplitURLSHA256Fragment(std::string_view url) {
  auto parsed = outbound::ParseURL(Trim(url));
  if (!parsed) return {std::string(url), ""};
  std::string fragment = ToLowerAscii(Trim(parsed->fragment));
  std::string digest;
  if (fragment.size() > 6 && fragment.starts_with("sha256=")) {
    digest = ToLowerAscii(Trim(std::string_view(fragment).substr(7)));
  }
  return {parsed->RequestURL(), digest};
}

std::vector<std::string> ExpandTarballMirrorURLs(std::string_view primary, std::string_view mirror,
                                                 std::string_view digest, std::string_view registry,
                                                 const MarketNetwork& market) {
  std::string d = ToLowerAscii(Trim(digest));
  // A malformed digest is treated as absent here rather than reported; DownloadMirroredTarball
  // refuses one before it calls this function.
  if (!HexDigest64(d)) d.clear();
  outbound::MirrorSettings settings;
  settings.npm_mirror_domain = market.npm_mirror_domain;
  settings.prefixes = market.mirror_prefixes;
  // The configured mirror is mirror mode whatever its domain.
  std::string reg = Trim(registry);
  while (!reg.empty() && reg.back() == '/') reg.pop_back();
  // Clearing the registry is how mirror mode is requested. The comparison is on exact text, and
  // both sides have lost their trailing slashes by now.
  if (reg == market.addresses.npm_mirror) reg.clear();
  return outbound::ExpandGitHubMirrorURLs(primary, mirror, d, reg, settings);
}

// Tries the candidates in order and stores the first acceptable body in the staging folder. An
// attempt is acceptable when the status is 200 and, if a digest was given, the body's hash equals
// it. Other outcomes are remembered in last and the next candidate is tried, so the final message
// describes the latest failure.
Result<fs::path> DownloadMirroredTarball(const Context& ctx, std::string_view primary,
                                         std::string_view mirror, std::string_view digest,
                                         std::string_view registry, const fs::path& staging,
                                         const MarketNetwork& market) {
  const std::string expected = ToLowerAscii(Trim(digest));
  // An empty digest means no checksum was asked for, but a malformed one is an error. Otherwise a
  // typing mistake would silently switch the comparison off.
  if (!expected.empty() && !HexDigest64(expected)) {
    return Fail(
        Refusal(400, "plugin_source_invalid", "无效的插件包 SHA-256 校验值 " + QuoteText(digest)));
  }
  const std::vector<std::string> candidates =
      ExpandTarballMirrorURLs(primary, mirror, expected, registry, market);
  if (candidates.empty()) {
    return Fail(Refusal(502, "plugin_download_failed", "未配置可用的插件包下载地址"));
  }
  std::optional<Error> last;
  for (const std::string& candidate : candidates) {
    // Checked before each attempt so that a cancelled caller does not walk through the remaining
    // mirrors.
    if (ctx.Done()) break;
    auto answer =
        DoMarketGetRequest(ctx, candidate, kAttemptTimeout,
                           "application/octet-stream, application/gzip", kArchiveMaxBytes, market);
    if (!answer) {
      if (answer.error().Is(outbound::kErrResponseTooLarge)) {
        last = Error::New("插件安装包超过大小限制（64 MB）");
      } else {
        last = Error::New("request " + RedactMarketURL(candidate) + " failed");
      }
      continue;
    }
    if (answer->status != 200) {
      last = Error::New("HTTP " + std::to_string(answer->status) + " from " +
                        RedactMarketURL(candidate));
      continue;
    }
    if (!expected.empty()) {
      const std::string actual = PluginHash(answer->body);
      if (actual != expected) {
        last = Error::New("插件包 SHA-256 校验失败（期望 " + expected + "，实际 " + actual + "）");
        // A mismatch does not end the loop, because another mirror may still hold the expected
        // bytes.
        continue;
      }
    }
    const fs::path target = staging / ".downloaded-plugin.tgz";
    // A failed write returns at once: it is a local problem that another mirror would not cure.
    if (auto st = WriteFileAtomic(target, answer->body); !st) {
      return Fail(WrapText("保存下载的插件包失败：", st.error()));
    }
    return target;
  }
  // last is still empty only if the loop stopped before its first attempt finished, in which case
  // the context's own error is reported.
  if (!last) last = ctx.Done() ? ctx.Err().error() : Error::New("no attempt was made");
  // The refusal supplies what the user sees, while WithIdentity ties it to the underlying error.
  return Fail(Error::WithIdentity(
      Refusal(502, "plugin_download_failed", "从镜像源下载插件包失败：" + last->Text()), *last));
}

// Accepts forms such as "github:owner/repo@v2#path:plugins/a#sha256=...". The text is cut from the
// right: first the digest, then the subfolder "plugins/a", then the ref "v2", leaving
// "owner/repo". Without "@" the ref stays "main". The result is the unpacked root, or the
// subfolder if one was named.
Result<fs::path> DownloadGitHubSourceDir(const Context& ctx, std::string_view spec,
                                         std::string_view registry, const fs::path& staging,
                                         const MarketNetwork& market) {
  std::string text = Trim(spec);
  if (text.starts_with("github:")) text = Trim(std::string_view(text).substr(7));
  std::string digest, subdir, ref = "main";
  // The digest runs to the end of the text, so it has to come after "#path:"; in the reverse order
  // the path would be swallowed into the digest.
  if (size_t at = text.find("#sha256="); at != std::string::npos) {
    digest = Trim(std::string_view(text).substr(at + 8));
    text = text.substr(0, at);
  }
  if (size_t at = text.find("#path:"); at != std::string::npos) {
    subdir = Trim(std::string_view(text).substr(at + 6));
    while (!subdir.empty() && subdir.front() == '/') subdir.erase(0, 1);
    while (!subdir.empty() && subdir.back() == '/') subdir.pop_back();
    text = text.substr(0, at);
  }
  // Done after the fragments are cut off, so an "@" inside the subfolder is not taken for a ref. A
  // leading "@" is no separator either; it stays in the owner and fails the name check.
  if (size_t at = text.find('@'); at != std::string::npos && at > 0) {
    ref = Trim(std::string_view(text).substr(at + 1));
    text = text.substr(0, at);
  }
  while (!text.empty() && text.front() == '/') text.erase(0, 1);
  while (!text.empty() && text.back() == '/') text.pop_back();
  const size_t slash = text.find('/');
  const std::string owner = text.substr(0, slash);
  // Everything after the first slash becomes the repository, so "a/b/c" gives "b/c", which
  // valid_name refuses because of the slash.
  const std::string repo = slash == std::string::npos ? "" : text.substr(slash + 1);
  // Owner and repository go into the address as they are: only names
  // GitHub itself allows.
  auto valid_name = [](const std::string& s) {
    if (s.empty() || s == "." || s == "..") return false;
    for (char c : s) {
      // The cast matters because isalnum is undefined for negative values, which a plain char can
      // hold for non-ASCII bytes.
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') {
        return false;
      }
    }
    return true;
  };
  // A trailing "@" leaves an empty ref and is refused, as is a branch name containing a slash.
  if (!valid_name(owner) || !valid_name(repo) || ref.empty() ||
      ref.find_first_of("/\\") != std::string::npos) {
    return Fail(Refusal(400, "plugin_source_invalid", "无效的 GitHub 插件来源 " + QuoteText(spec)));
  }
  std::string web = market.addresses.github_web;
  while (!web.empty() && web.back() == '/') web.pop_back();
  const std::string address =
      web + "/" + owner + "/" + repo + "/archive/" + protocol::PathSegmentEscape(ref) + ".tar.gz";
  ZX_ASSIGN_OR_RETURN(fs::path archive,
                      DownloadMirroredTarball(ctx, address, "", digest, registry, staging, market));
  auto root = UnpackTarballToDir(archive, staging);
  if (!root) {
    return Fail(Error::WithIdentity(Refusal(502, "plugin_download_failed",
                                            "解压 GitHub 插件源码包失败：" + root.error().Text()),
                                    root.error()));
  }
  if (subdir.empty()) return *root;
  // Normalizing first makes the checks below see the real target: "a/../b" becomes "b", and
  // "a/../.." becomes "..".
  const std::string clean = fs::path(subdir).lexically_normal().generic_string();
  std::string c = clean;
  while (c.size() > 1 && c.back() == '/') c.pop_back();
  if (c == "." || c == ".." || c.starts_with("../") || c.starts_with("/")) {
    return Fail(Refusal(400, "plugin_source_invalid", "无效的插件子目录 " + QuoteText(subdir)));
  }
  const fs::path folder = (*root / c).lexically_normal();
  // Checks the joined path once more, this time relative to the unpacked root, by comparing text
  // without touching the disk.
  const fs::path rel = folder.lexically_relative(*root);
  if (rel.empty() || rel.string().starts_with("..")) {
    return Fail(Refusal(400, "plugin_source_invalid", "插件子目录越界 " + QuoteText(subdir)));
  }
  std::error_code ec;
  // symlink_status does not follow a final link, so a package.json that is itself a symlink does
  // not count. A missing file also fails the test, which is why ec is not read.
  if (!fs::is_regular_file(fs::symlink_status(folder / "package.json", ec))) {
    return Fail(Refusal(400, "plugin_package_invalid",
                        "GitHub 仓库子目录 " + QuoteText(subdir) + " 下未找到 package.json"));
  }
  return folder;
}

// Returns a closure that owns its command and options, so it can outlive this call. An empty
// command becomes plain npm, which keeps command.front() valid later, and a missing environment
// lookup becomes the process environment.
PackageFetcher NpmPackageFetcher(std::vector<std::string> command, NpmFetcherOptions options) {
  if (command.empty()) command = {"npm"};
  if (!options.env) options.env = ProcessEnv();
  return [command = std::move(command), options = std::move(options)](
             const Context& ctx, std::string_view spec, std::string_view registry,
             const fs::path& staging) -> Result<fs::path> {
    // Gives npm a project of its own to install into. npm records the installed package under
    // dependencies in this same file, and that is how the package's name is learned further down.
    if (auto st = WriteFileAtomic(staging / "package.json", R"({"private":true})"); !st) {
      return Fail(WrapText("准备插件暂存目录失败：", st.error()));
    }
    // By default the cache sits beside the folder that holds the staging folders: staging at
    // data/staging/x leads to data/cache. It is therefore shared between runs.
    const fs::path cache_root = options.cache_root.empty()
                                    ? staging.parent_path().parent_path() / "cache"
                                    : options.cache_root;
    const fs::path home = cache_root / "npm-home";
    (void)MakeDirs(home, 0700);
    (void)MakeDirs(cache_root / "npm", 0700);
    procrun::Options run;
    run.program = command.front();
    // A configured command may carry leading arguments of its own, which go before npm's
    // subcommand.
    run.args.assign(command.begin() + 1, command.end());
    for (const char* arg : {"install", "--prefix"}) run.args.emplace_back(arg);
    run.args.push_back(staging.string());
    // --ignore-scripts keeps npm from running the package's install scripts, and --install-links
    // makes npm install local folder dependencies as packed copies instead of links. --registry
    // must stay last, because its value is the next argument added.
    for (const char* arg :
         {"--install-links", "--ignore-scripts", "--legacy-peer-deps", "--prefer-online",
          "--no-audit", "--no-fund", "--omit=dev", "--registry"}) {
      run.args.emplace_back(arg);
    }
    run.args.emplace_back(registry);
    run.args.emplace_back(spec);
    // A reduced environment: npm's home and cache are private to the
    // program, and git is named by no program, so a git dependency fails
    // instead of fetching around the market's host table.
    for (const char* name : {"PATH", "LANG", "LC_ALL", "TMPDIR", "HTTP_PROXY", "HTTPS_PROXY",
                             "NO_PROXY", "http_proxy", "https_proxy", "no_proxy"}) {
      const std::string value = options.env(name);
      // Empty values are left out, so npm sees such a variable as unset rather than blank.
      if (!value.empty()) run.env.push_back(std::string(name) + "=" + value);
    }
    run.env.push_back("HOME=" + home.string());
    run.env.push_back("npm_config_cache=" + (cache_root / "npm").string());
    run.env.push_back("npm_config_git=zolvex-git-disabled");
    run.env.push_back("npm_config_update_notifier=false");
    std::string captured;
    run.stdout_cap = run.stderr_cap = 0;
    // Both output streams are merged in order of arrival. The limit is tested before appending, so
    // the text can pass 1 MiB by at most part of one chunk, and later output is dropped.
    run.on_output = [&captured](procrun::Stream, std::string_view chunk) {
      if (captured.size() < (size_t{1} << 20)) captured.append(chunk);
    };
    auto outcome = procrun::Run(ctx, run);
    if (!outcome || !outcome->Succeeded()) {
      // The tail of npm's output is preferred as the explanation. If there is none, the text comes
      // from the run error when the process could not be run, or else from its exit status.
      std::string detail = LastLines(captured, 6);
      if (!outcome && detail.empty()) detail = outcome.error().Text();
      if (outcome && detail.empty()) detail = outcome->ExitText();
      return Fail(Refusal(502, "plugin_download_failed",
                          "下载插件 " + QuoteText(spec) + " 失败：" + detail));
    }
    // Shared answer for the cases where npm reported success but the staging folder does not hold
    // the expected result.
    auto not_installed = [&] {
      return Fail(Refusal(502, "plugin_download_failed", "npm 没有装出插件 " + QuoteText(spec)));
    };
    auto manifest = ReadFileLimited(staging / "package.json", size_t{1} << 20);
    if (!manifest) return not_installed();
    auto doc = ParseJsonObject(*manifest);
    if (!doc) return not_installed();
    const json::value* deps = doc->if_contains("dependencies");
    // Exactly one dependency is required because the project began with none and a single spec was
    // installed; with more, it would be unclear which one is the plugin.
    if (!deps || !deps->is_object() || deps->get_object().size() != 1) return not_installed();
    const auto& member = *deps->get_object().begin();
    if (!member.value().is_string()) return not_installed();
    // The name comes from the manifest rather than the spec, which may be a version range or an
    // archive address. A scoped name such as "@scope/name" simply becomes two folder levels.
    const fs::path folder = staging / "node_modules" / std::string(member.key());
    // What npm made must lie in the staging folder, links followed.
    std::error_code ec, stage_ec;
    // canonical also fails for a path that does not exist, so a missing package folder is caught
    // here. The staging path is resolved too, since it may itself lie behind a link and would then
    // not match as a prefix.
    const fs::path real = fs::canonical(folder, ec);
    const fs::path real_stage = fs::canonical(staging, stage_ec);
    if (ec || stage_ec || real.lexically_relative(real_stage).empty() ||
        real.lexically_relative(real_stage).string().starts_with("..")) {
      return not_installed();
    }
    return folder;
  };
}

}  // namespace zolvex::plugins
