/*
 * Downloads a GitHub repository as a ZIP pinned to one commit and turns it into a skill archive.
 * ParseGitHubSkillURL splits the address; GitHubSource::Fetch then resolves the ref to a commit
 * and tree hash through the API, downloads the ZIP, and checks it before unpacking. Mirrors are
 * tried after the direct address, and only when a tree hash is known, because that hash is what
 * ties their bytes to the commit. Every request and redirect passes CheckGitHubURL.
 */
#include "agents/skills/github.h"

#include <openssl/evp.h>

#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <map>

#include "agents/skills/refusal.h"
#include "base/kernel/environment_names.h"
#include "base/kernel/text.h"
#include "base/ziparchive/reader.h"
#include "system/outbound/client.h"
#include "system/outbound/header_rules.h"
#include "system/outbound/host_lookup.h"
#include "system/outbound/ip_address.h"
#include "system/outbound/target_policy.h"
#include "system/outbound/test_authority.h"
#include "system/outbound/url.h"

namespace zolvex::skills {

namespace {

namespace bj = boost::json;

constexpr std::string_view kGitHubWebHost = "github.com";
// The hosts a request or redirect may reach, matched exactly and not by suffix. Entries must be
// lower case, since the host is lowered before the comparison. A mirror prefix also has to name a
// host listed here, or its download is refused before it is sent.
constexpr const char* kGitHubHosts[] = {
    "github.com",
    "api.github.com",
    "codeload.github.com",
    "raw.githubusercontent.com",
    "objects.githubusercontent.com",
    "release-assets.githubusercontent.com",
    "ghfast.top",
    "gh-proxy.com",
};
constexpr Duration kExchangeLimit = std::chrono::seconds(30);
// At most this many bytes of an API reply are parsed; JSON that runs past the cut fails as
// incomplete.
constexpr int64_t kRestBodyLimit = 1048576;

// Accepts both letter cases, so callers lower the text before they compare hashes.
bool IsHex40(std::string_view s) {
  if (s.size() != 40) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string Hex(const unsigned char* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 15]);
  }
  return out;
}

using Sha1 = std::array<unsigned char, 20>;

// Git hashes an object as its type, a space, the decimal size, a NUL and then the body: "hello" as
// a blob is hashed behind "blob 5" and a NUL. The size counts the body alone.
Sha1 GitObjectId(std::string_view type, std::string_view body) {
  const std::string header =
      std::string(type) + " " + std::to_string(body.size()) + std::string(1, '\0');
  Sha1 out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  EVP_DigestUpdate(ctx, header.data(), header.size());
  EVP_DigestUpdate(ctx, body.data(), body.size());
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_MD_CTX_free(ctx);
  return out;
}

// One folder of the repository, rebuilt from the flat ZIP paths so that it can be hashed as git
// does.
struct GitTreeNode {
  std::map<std::string, std::pair<std::string, Sha1>> files;  // name -> mode, id
  std::map<std::string, GitTreeNode> dirs;
};

// Works from the leaves up, because a folder's entry contains the finished id of its subfolder.
Sha1 HashGitTreeNode(const GitTreeNode& node) {
  struct Entry {
    std::string sort_key;
    std::string name;
    std::string mode;
    Sha1 id;
  };
  std::vector<Entry> entries;
  for (const auto& [name, leaf] : node.files)
    entries.push_back({name, name, leaf.first, leaf.second});
  for (const auto& [name, sub] : node.dirs) {
    // Git orders a folder as if its name ended in "/". A folder "foo" therefore comes after
    // "foo.txt", as "." sorts before "/"; ordering by bare name would change the hash. The mode is
    // "40000" without a leading zero, as git writes it in trees.
    entries.push_back({name + "/", name, "40000", HashGitTreeNode(sub)});
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.sort_key < b.sort_key; });
  std::string body;
  for (const Entry& e : entries) {
    body += e.mode + " " + e.name;
    body.push_back('\0');
    // The id goes in as 20 raw bytes, not as 40 hex digits.
    body.append(reinterpret_cast<const char*>(e.id.data()), e.id.size());
  }
  return GitObjectId("tree", body);
}

// A trailing slash settles it. Otherwise the answer comes from the file type bits of a Unix mode,
// or from the directory attribute for entries made elsewhere.
bool IsFolderEntry(const ziparchive::ZipEntry& e) {
  if (e.name.ends_with("/")) return true;
  if (e.FromUnix()) return (e.UnixMode() & 0170000) == 0040000;
  return (e.external_attributes & 0x10) != 0;
}

Error TooLarge() { return BadSkillRequest("GitHub 技能包超过 200MB"); }

std::string WithoutTrailingSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// Escapes "/" too, so a value stays one path segment: the ref "feature/x" becomes "feature%2Fx".
std::string PathSegmentEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Result<GitHubRepository> ParseGitHubSkillURL(std::string_view url, std::string_view ref,
                                             std::string_view subdir) {
  auto parsed = outbound::ParseURL(TrimSpace(url));
  if (!parsed || parsed->scheme != "https" || ToLowerAscii(parsed->host) != kGitHubWebHost ||
      parsed->has_userinfo) {
    return Fail(BadSkillRequest("请输入公开的 https://github.com 仓库地址"));
  }
  std::string_view path = parsed->path;
  while (path.starts_with("/")) path.remove_prefix(1);
  while (path.ends_with("/")) path.remove_suffix(1);
  std::vector<std::string> parts;
  size_t start = 0;
  // After the last segment start is path.size() + 1, which ends the loop. The empty path is
  // excluded because it would otherwise yield one empty part.
  while (start <= path.size() && !path.empty()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  if (parts.size() < 2) return Fail(BadSkillRequest("GitHub 地址必须包含 owner/repository"));
  GitHubRepository out;
  out.owner = parts[0];
  out.repo = parts[1];
  if (out.repo.ends_with(".git")) out.repo.resize(out.repo.size() - 4);
  out.ref = TrimmedText(ref);
  std::string sub = TrimmedText(subdir);
  for (char& c : sub) {
    if (c == '\\') c = '/';
  }
  while (sub.starts_with("/")) sub.erase(0, 1);
  while (sub.ends_with("/")) sub.pop_back();
  out.subdir = sub;
  // "o/r/tree" without a ref has only three parts, so it falls to the refusal below, as does a
  // link to a file or an issue.
  if (parts.size() > 3 && parts[2] == "tree") {
    if (out.ref.empty()) out.ref = parts[3];
    if (out.subdir.empty() && parts.size() > 4) {
      for (size_t i = 4; i < parts.size(); ++i) {
        if (i > 4) out.subdir.push_back('/');
        out.subdir += parts[i];
      }
    }
  } else if (parts.size() >= 3) {
    return Fail(BadSkillRequest("GitHub 地址必须指向仓库根目录或 tree 子目录"));
  }
  // Catches a repository named just ".git", which is empty once the suffix is removed.
  if (out.owner.empty() || out.repo.empty()) return Fail(BadSkillRequest("GitHub 仓库地址无效"));
  return out;
}

// Rebuilds the tree hash of the commit from the ZIP's contents, with the top folder removed
// because it is not part of the repository. File modes count as well as bytes, so a lost
// executable bit gives a different hash.
Result<std::string> ComputeGitZipTreeSHA(const ziparchive::Reader& reader,
                                         std::string_view top_folder) {
  GitTreeNode root;
  int64_t total = 0;
  const auto& entries = reader.entries();
  const std::string prefix = std::string(top_folder) + "/";
  for (size_t i = 0; i < entries.size(); ++i) {
    const ziparchive::ZipEntry& e = entries[i];
    // Git trees record no empty folders; the others arise from the paths of their files.
    if (IsFolderEntry(e)) continue;
    std::string_view rest = e.name;
    if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
    std::string clean = LexicalCleanPath(rest);
    // Refuses a path that is empty, absolute or climbs out of the root after cleaning, such as
    // "a/../../b", which cleans to "../b".
    if (clean.empty() || clean == "." || clean == ".." || clean.starts_with("../") ||
        clean.starts_with("/") || rest.starts_with("/")) {
      return Fail(Error::New("GitHub 技能包文件路径无效: " + e.name));
    }
    // total never exceeds the limit at this point, so the subtraction cannot go negative before
    // the cast.
    const uint64_t left = static_cast<uint64_t>(kMaxSkillPackageBytes - total);
    // The declared size is checked before anything is unpacked, and the read is bounded by the
    // same budget. The limit holds for all files together.
    if (e.uncompressed_size > left) return Fail(TooLarge());
    ZX_ASSIGN_OR_RETURN(std::string bytes, reader.ReadAll(i, left));
    total += static_cast<int64_t>(bytes.size());
    if (total > kMaxSkillPackageBytes) return Fail(TooLarge());
    const uint32_t mode = e.UnixMode();
    // The link type is tested first, because a symbolic link usually has executable bits set too
    // and would otherwise become "100755". Its unpacked bytes are the link target, which is what
    // git hashes for it.
    std::string git_mode = (mode & 0170000) == 0120000 ? "120000"
                           : (mode & 0111) != 0        ? "100755"
                                                       : "100644";
    GitTreeNode* node = &root;
    std::string_view p = clean;
    // Walks down one folder per slash, creating nodes as needed, and leaves the file name in p.
    for (size_t slash; (slash = p.find('/')) != std::string_view::npos;) {
      node = &node->dirs[std::string(p.substr(0, slash))];
      p.remove_prefix(slash + 1);
    }
    node->files[std::string(p)] = {git_mode, GitObjectId("blob", bytes)};
  }
  Sha1 id = HashGitTreeNode(root);
  return Hex(id.data(), id.size());
}

// Checks in rising order of cost: the ZIP comment must be the commit, every entry must lie in one
// top folder that ends in "-" and the commit, and then the contents must hash to the tree. An
// empty tree ends the check before the hashing, so the file bytes are then not compared with
// anything.
Status VerifyGitHubCommitZip(std::string_view zip, std::string_view commit_in,
                             std::string_view tree_in) {
  const std::string commit = ToLowerAscii(TrimSpace(commit_in));
  if (!IsHex40(commit)) return Fail(Error::New("GitHub 未返回有效提交版本"));
  auto opened = ziparchive::Reader::OpenBytes(zip);
  if (!opened) return Fail(Error::Wrap("下载内容不是有效 ZIP", opened.error()));
  const ziparchive::Reader& reader = **opened;
  const auto& entries = reader.entries();
  if (entries.empty()) return Fail(Error::New("GitHub 技能包为空"));
  const std::string comment = ToLowerAscii(TrimSpace(reader.comment()));
  if (comment != commit) {
    return Fail(
        Error::New("GitHub 技能包提交校验失败（期望 " + commit + "，实际 " + comment + "）"));
  }
  std::string top;
  bool any_file = false;
  for (const ziparchive::ZipEntry& e : entries) {
    size_t slash = e.name.find('/');
    std::string folder = slash == std::string::npos ? "" : e.name.substr(0, slash);
    // The size test must come first: size() - 41 would wrap around for a shorter folder. With
    // "repo-" and 40 digits the size is 45, and index 4 is the "-".
    if (slash == std::string::npos || folder.size() <= 40 || folder[folder.size() - 41] != '-') {
      return Fail(Error::New("GitHub 技能包目录缺少提交后缀: " + e.name));
    }
    const std::string suffix = folder.substr(folder.size() - 40);
    if (!IsHex40(suffix) || ToLowerAscii(suffix) != commit) {
      return Fail(
          Error::New("GitHub 技能包目录提交校验失败（期望 " + commit + "，实际 " + suffix + "）"));
    }
    if (top.empty()) {
      top = folder;
    } else if (folder != top) {
      return Fail(Error::New("GitHub 技能包包含不一致的顶层目录: " + top + " 与 " + folder));
    }
    // Folder entries alone do not make a package; at least one entry needs a name after the top
    // folder.
    if (!IsFolderEntry(e) && e.name.size() > slash + 1) any_file = true;
  }
  if (!any_file) return Fail(Error::New("GitHub 技能包未包含任何文件"));
  const std::string tree = ToLowerAscii(TrimSpace(tree_in));
  if (tree.empty()) return Ok();
  if (!IsHex40(tree)) return Fail(Error::New("GitHub 未返回有效目录树版本"));
  ZX_ASSIGN_OR_RETURN(std::string computed, ComputeGitZipTreeSHA(reader, top));
  if (computed != tree) {
    return Fail(
        Error::New("GitHub 技能包内容树哈希校验失败（期望 " + tree + "，实际 " + computed + "）"));
  }
  return Ok();
}

// Keeps a plain pointer, so the network must outlive this source. A null pointer makes Fetch use
// the default network.
GitHubSource::GitHubSource(const outbound::Network* network, GitHubEndpoints endpoints)
    : network_(network), endpoints_(std::move(endpoints)) {}

// Shares ownership of the network. network_ is taken from owned_network_ because the parameter has
// been moved from, so the class must declare owned_network_ before network_.
GitHubSource::GitHubSource(std::shared_ptr<const outbound::Network> network,
                           GitHubEndpoints endpoints)
    : owned_network_(std::move(network)),
      network_(owned_network_.get()),
      endpoints_(std::move(endpoints)) {}

std::shared_ptr<const GitHubSource> TestGitHubSource(const EnvLookup& env) {
  if (!outbound::TestAuthorityCompiledIn() || !env) return nullptr;
  const std::string ca = Trim(env(kEnvZolvexTestCAFile));
  const std::optional<int64_t> port = ParseDecimalInt(Trim(env(kEnvZolvexTestGitHubPort)));
  if (ca.empty() || !port || *port < 1 || *port > 65535) return nullptr;
  constexpr std::string_view kApiHost = "api.github.com";
  constexpr std::string_view kArchiveHost = "codeload.github.com";
  outbound::NetworkOptions n;
  n.policy = std::make_shared<const outbound::TargetPolicy>(
      FixedEnv({{kEnvZadavuAllowPrivateUpstreams, "0"},
                {kEnvZadavuAllowedPrivateUpstreamHosts,
                 std::string(kApiHost) + "," + std::string(kArchiveHost)}}),
      [kApiHost, kArchiveHost](const Context&,
                               std::string_view host) -> Result<std::vector<outbound::IpAddress>> {
        const std::string h = ToLowerAscii(host);
        if (h != kApiHost && h != kArchiveHost) {
          return Fail(Error::New("test GitHub answers only for its API and archive hosts"));
        }
        return std::vector<outbound::IpAddress>{outbound::IpAddress::V4(127, 0, 0, 1)};
      });
  n.proxy.env = FixedEnv({});
  n.test_ca_file = ca;
  GitHubEndpoints endpoints;
  const std::string suffix = ":" + std::to_string(*port);
  endpoints.api_root = "https://" + std::string(kApiHost) + suffix;
  endpoints.archive_root = "https://" + std::string(kArchiveHost) + suffix;
  // Without mirrors, the local archive host is the single download candidate.
  endpoints.mirror_prefixes.clear();
  return std::make_shared<const GitHubSource>(
      std::make_shared<const outbound::Network>(std::move(n)), std::move(endpoints));
}

namespace {

// What the requests of one Fetch call share. It holds the network by reference, so it must not
// outlive that call.
struct Exchange {
  const outbound::Network& network;
  outbound::HttpClient client;
  Context ctx;
};

// The gate for first requests and redirect targets alike: HTTPS, no user info or fragment, a
// listed host, and then the network's own policy. The host list comes first, so an unlisted name
// never reaches the policy check.
Status CheckGitHubURL(const outbound::Network& network, const Context& ctx, std::string_view url) {
  auto parsed = outbound::ParseURL(TrimSpace(url));
  if (!parsed || parsed->host.empty() || parsed->has_userinfo || parsed->has_fragment) {
    return Fail(Error::New("无效的 GitHub 资源地址"));
  }
  if (parsed->scheme != "https") return Fail(Error::New("GitHub 资源地址必须使用 HTTPS"));
  const std::string host = ToLowerAscii(parsed->host);
  bool listed = false;
  for (const char* h : kGitHubHosts) listed = listed || host == h;
  if (!listed) {
    return Fail(Error::New("不允许访问未授权的 GitHub 资源域名 " + QuoteText(parsed->host)));
  }
  ZX_RETURN_IF_ERROR(network.policy().ValidatePublicHTTPSURLContext(ctx, url));
  return Ok();
}

// Fetches one API reply and parses it; a status outside 200 to 299 is an error even if the body is
// JSON.
Result<bj::value> GitHubJSON(const Exchange& ex, const std::string& url) {
  if (Status ok = CheckGitHubURL(ex.network, ex.ctx, url); !ok) {
    return Fail(Error::Wrap("读取 GitHub 信息失败", ok.error()));
  }
  outbound::HttpRequest req;
  req.url = url;
  req.headers.Set("Accept", "application/vnd.github+json");
  req.headers.Set("User-Agent", outbound::kDefaultUserAgent);
  auto got = ex.client.Fetch(ex.ctx, std::move(req), std::numeric_limits<int64_t>::max() / 2);
  if (!got) return Fail(Error::Wrap("读取 GitHub 信息失败", got.error()));
  if (got->head.status < 200 || got->head.status > 299) {
    return Fail(Error::New("读取 GitHub 信息失败: HTTP " + std::to_string(got->head.status)));
  }
  std::string_view body = got->body;
  if (static_cast<int64_t>(body.size()) > kRestBodyLimit) body = body.substr(0, kRestBodyLimit);
  boost::system::error_code ec;
  bj::value v = bj::parse(body, ec);
  if (ec) return Fail(Error::New("decode GitHub reply: " + ec.message()));
  return v;
}

// Follows the keys through nested objects, so {"commit", "tree", "sha"} reads v.commit.tree.sha. A
// missing key, a step that is no object and a value that is no string all give "", which callers
// treat as absent.
std::string StringAt(const bj::value& v, std::initializer_list<std::string_view> path) {
  const bj::value* at = &v;
  for (std::string_view key : path) {
    const bj::object* o = at->if_object();
    if (o == nullptr) return "";
    auto it = o->find(key);
    if (it == o->end()) return "";
    at = &it->value();
  }
  const bj::string* s = at->if_string();
  return s != nullptr ? std::string(s->c_str(), s->size()) : "";
}

struct Downloaded {
  std::string bytes;
  bool stop = false;
};

// Returns the bytes only after they pass VerifyGitHubCommitZip. `stop` tells the caller not to try
// the next address: it is set when the package is too large, since another source of the same
// commit would not make it smaller.
Result<Downloaded> DownloadAndVerify(const Exchange& ex, const std::string& url,
                                     const std::string& commit, const std::string& tree,
                                     bool via_mirror, bool& stop) {
  stop = false;
  // Checked before any request: without a tree hash, the contents of a mirror's ZIP could not be
  // verified.
  if (via_mirror && !IsHex40(tree)) {
    return Fail(Error::New("缺少 Git 树哈希，拒绝使用第三方代理下载"));
  }
  if (Status ok = CheckGitHubURL(ex.network, ex.ctx, url); !ok) {
    return Fail(Error::Wrap("下载 GitHub 技能失败", ok.error()));
  }
  outbound::HttpRequest req;
  req.url = url;
  req.headers.Set("User-Agent", outbound::kDefaultUserAgent);
  // The one extra byte tells a package of exactly the limit, which is accepted, from a larger one,
  // which the client's error or the size test below refuses.
  auto got = ex.client.Fetch(ex.ctx, std::move(req), kMaxSkillPackageBytes + 1);
  if (!got) {
    if (got.error().Is(outbound::kErrResponseTooLarge)) {
      stop = true;
      return Fail(TooLarge());
    }
    return Fail(Error::Wrap("下载 GitHub 技能失败", got.error()));
  }
  if (got->head.status < 200 || got->head.status > 299) {
    return Fail(Error::New("下载 GitHub 技能失败: HTTP " + std::to_string(got->head.status)));
  }
  if (static_cast<int64_t>(got->body.size()) > kMaxSkillPackageBytes) {
    stop = true;
    return Fail(TooLarge());
  }
  ZX_RETURN_IF_ERROR(VerifyGitHubCommitZip(got->body, commit, tree));
  return Downloaded{std::move(got->body), false};
}

}  // namespace

// Resolves ref, commit and tree in that order, then tries the download addresses until one passes
// verification. The result carries the exact commit along with the ref that led to it.
Result<GitHubFetch> GitHubSource::Fetch(const Context& caller,
                                        const GitHubRepository& source) const {
  const outbound::Network& network = network_ != nullptr ? *network_ : outbound::Network::Default();
  const Context ctx = outbound::WithPublicHTTPS(caller);
  // Runs before each redirect is followed, so a listed host cannot lead to an unlisted one; the
  // sixth redirect is refused if `via` holds the earlier requests.
  outbound::RedirectRule rule = [&network](const Context& c, outbound::HttpRequest& next,
                                           const std::vector<outbound::HttpRequest>& via) {
    if (via.size() >= 5) return Status(Fail(Error::New("GitHub 请求重定向次数过多")));
    return CheckGitHubURL(network, c, next.url);
  };
  Exchange ex{network, outbound::HttpClient(network.PolicyTransport(), rule, kExchangeLimit), ctx};
  const std::string api = WithoutTrailingSlash(endpoints_.api_root);
  const std::string repo_path =
      "/repos/" + PathSegmentEscape(source.owner) + "/" + PathSegmentEscape(source.repo);
  std::string ref = source.ref;
  if (ref.empty()) {
    ZX_ASSIGN_OR_RETURN(bj::value repo, GitHubJSON(ex, api + repo_path));
    ref = StringAt(repo, {"default_branch"});
  }
  std::string commit;
  std::string tree;
  auto commit_reply = GitHubJSON(ex, api + repo_path + "/commits/" + PathSegmentEscape(ref));
  if (!commit_reply) {
    // A ref that is already a full hash can stand as the commit when the API gives no answer. The
    // tree then stays empty, so only the direct address is tried.
    if (!IsHex40(ref)) return Fail(commit_reply.error());
    commit = ToLowerAscii(ref);
  } else {
    commit = StringAt(*commit_reply, {"sha"});
    if (commit.empty()) return Fail(Error::New("GitHub 未返回提交版本"));
    std::string t = ToLowerAscii(TrimSpace(StringAt(*commit_reply, {"commit", "tree", "sha"})));
    // A malformed tree hash counts as none, which also rules out the mirrors.
    if (IsHex40(t)) tree = t;
  }
  const std::string archive = WithoutTrailingSlash(endpoints_.archive_root) + "/" +
                              PathSegmentEscape(source.owner) + "/" +
                              PathSegmentEscape(source.repo) + "/zip/" + PathSegmentEscape(commit);
  std::vector<std::string> candidates = {archive};
  if (IsHex40(tree)) {
    for (const std::string& prefix : endpoints_.mirror_prefixes) {
      // A mirror address is its prefix followed by the whole archive address, scheme included.
      candidates.push_back(WithoutTrailingSlash(prefix) + "/" + archive);
    }
  }
  std::optional<Error> last;
  std::optional<std::string> bytes;
  for (size_t i = 0; i < candidates.size(); ++i) {
    // A cancelled or expired context ends the attempts before another address is tried.
    if (!ctx.Err()) break;
    bool stop = false;
    // Index 0 is the direct address, so i > 0 marks a mirror. The order in candidates must keep it
    // first.
    auto got = DownloadAndVerify(ex, candidates[i], commit, tree, i > 0, stop);
    if (got) {
      bytes = std::move(got->bytes);
      break;
    }
    if (stop) return Fail(got.error());
    last = got.error();
  }
  if (!bytes) {
    // A download error is preferred over the context's own, as it says more about what went wrong.
    // The context's error is used when no attempt was made.
    if (last) return Fail(*last);
    Status ended = ctx.Err();
    return Fail(!ended ? ended.error() : Error::New("GitHub 技能下载未开始"));
  }
  // The whole ZIP has been verified by now; the subfolder is picked only afterwards, because the
  // tree hash covers the entire repository.
  ZX_ASSIGN_OR_RETURN(SkillArchive pkg, ArchiveFromZip(*bytes, source.subdir));
  GitHubFetch out;
  out.commit = commit;
  out.source_url =
      WithoutTrailingSlash(endpoints_.web_root) + "/" + source.owner + "/" + source.repo;
  out.ref = ref;
  out.archive = std::move(pkg);
  return out;
}

}  // namespace zolvex::skills
