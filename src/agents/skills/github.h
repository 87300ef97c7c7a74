// Skills from public GitHub repositories: the repository address with its
// ref and sub-folder, the commit found through the REST API, and the
// commit's ZIP archive from GitHub's archive host or, when the commit's
// tree id is known, from a public mirror. An archive is taken only when its
// comment and its top folder name the commit; a mirror's archive must also
// recompute to the commit's git tree id, so a mirror cannot change a byte.
//
// Calls are anonymous. A GitHubSource is immutable and safe to share.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agents/skills/package.h"
#include "base/kernel/context.h"
#include "base/kernel/env.h"
#include "base/kernel/error.h"

namespace zolvex::outbound {
class Network;
}
namespace zolvex::ziparchive {
class Reader;
}

namespace zolvex::skills {

struct GitHubRepository {
  std::string owner{};
  std::string repo{};
  std::string ref{};
  std::string subdir{};
};

// One path segment of a GitHub API address: unreserved ASCII bytes stay,
// every other byte is %XX.
std::string PathSegmentEscape(std::string_view s);

// From an address of GitHub's web host ("https://github.com/o/r" or
// ".../tree/<ref>/<folder>"); a ref or sub-folder given apart wins.
Result<GitHubRepository> ParseGitHubSkillURL(std::string_view url, std::string_view ref,
                                             std::string_view subdir);

struct GitHubEndpoints {
  std::string web_root = "https://github.com";
  std::string api_root = "https://api.github.com";
  std::string archive_root = "https://codeload.github.com";
  // Put in front of the whole archive address, in order.
  std::vector<std::string> mirror_prefixes = {"https://ghfast.top/", "https://gh-proxy.com/"};
};

struct GitHubFetch {
  std::string commit;
  std::string source_url;
  std::string ref;
  SkillArchive archive;
};

// The archive must name the commit in its comment and its one top folder;
// with a tree id its files must recompute to it.
Status VerifyGitHubCommitZip(std::string_view zip, std::string_view commit, std::string_view tree);
// git's tree id of the files under top_folder.
Result<std::string> ComputeGitZipTreeSHA(const ziparchive::Reader& reader,
                                         std::string_view top_folder);

class GitHubSource {
 public:
  // network: the outbound network to use (the process default when null).
  explicit GitHubSource(const outbound::Network* network = nullptr, GitHubEndpoints endpoints = {});
  // A source that keeps its own network.
  GitHubSource(std::shared_ptr<const outbound::Network> network, GitHubEndpoints endpoints);
  Result<GitHubFetch> Fetch(const Context& ctx, const GitHubRepository& source) const;

 private:
  std::shared_ptr<const outbound::Network> owned_network_;
  const outbound::Network* network_;
  GitHubEndpoints endpoints_;
};

// A test build's GitHub on this machine, for whole-program tests: with
// kEnvZolvexTestGitHubPort naming a port of 127.0.0.1 and the test
// authority of kEnvZolvexTestCAFile, GitHub's API and archive hosts are
// that port under their own names (no mirror), reached through a network
// that resolves those two names to 127.0.0.1 and reaches nothing else.
// Null otherwise, and always in a build that does not trust a test
// authority, so a shipped program only ever talks to GitHub.
std::shared_ptr<const GitHubSource> TestGitHubSource(const EnvLookup& env);

}  // namespace zolvex::skills
