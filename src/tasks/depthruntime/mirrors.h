// The official download places of the depth runtime and model, in the fixed
// order of preference a download falls back through: the maker's mirror on
// a code-hosting site (trusted only for files its own verification record
// vouches for by size and SHA-256), the maker's object-storage bucket, the
// maker's update server, the project's public release page and the public
// model-hosting site. Whatever addresses a manifest lists, an all-official
// list is put in that order and gains the canonical address of each of the
// maker's places.
//
// The host names are settings of the build (BuiltInOfficialHosts); tests
// give their own. The verification record is cached process-wide for five
// minutes on the Net's clock, good outcome or bad.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tasks/depthruntime/manifest.h"

namespace zolvex::depthruntime {

struct OfficialHosts {
  std::string mirror_host;     // the code-hosting site of the maker's mirror
  std::string mirror_account;  // the maker's download account there
  std::string bucket;          // the maker's object-storage bucket
  std::string update_server;   // the maker's update server
  std::string code_host;       // the project's public code-hosting site
  std::string code_project;    // owner "/" project there
  std::string model_host;      // the public model-hosting site
  // The mirror record's address scheme and host; "https://" + mirror_host
  // unless a test points it at a fake.
  std::string mirror_base;
};

const OfficialHosts& BuiltInOfficialHosts();

struct VerifiedMirrorAsset {
  int64_t size = 0;
  std::string sha256;  // lower case
};
using VerificationMap = std::map<std::string, VerifiedMirrorAsset>;

struct OfficialURL {
  int kind = 0;
  std::string file_name;
};

std::optional<OfficialURL> ClassifyOfficialDepthURL(std::string_view url,
                                                    const OfficialHosts& hosts);
bool ManifestHasOfficialDepthURLs(const Manifest* manifest, const OfficialHosts& hosts);
std::vector<std::string> NormalizeOfficialURLs(const std::vector<std::string>& urls, int64_t size,
                                               std::string_view sha256,
                                               const std::optional<VerificationMap>& verified,
                                               const OfficialHosts& hosts);
Artifact NormalizeArtifactMirrors(const std::optional<VerificationMap>& verified, Artifact a,
                                  const OfficialHosts& hosts);
void NormalizeManifestMirrors(Manifest* manifest, const std::optional<VerificationMap>& verified,
                              const OfficialHosts& hosts);

// The mirror record's assets, or none; never fails.
std::optional<VerificationMap> FetchVerifiedMirrorAssets(const Context& ctx, const Net& net,
                                                         const OfficialHosts& hosts);
// Tests only: forgets the cached record.
void ResetMirrorRecordCache();

}  // namespace zolvex::depthruntime
