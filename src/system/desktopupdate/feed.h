// The update feed: a JSON envelope around a payload that the publisher signs
// with Ed25519. Nothing in a feed counts until the signature over the exact
// payload bytes verifies with the key built into the program; then the
// payload must follow its schema's rules, and every download address of a
// schema 2 entry must be on the allow-list of the product's own hosts.
//
// Both documents are decoded strictly (keys matched without regard to case,
// an unknown key at any level or a second JSON value fails), because a
// field the program does not know may be one an attacker hopes an older
// program ignores.
//
// The allow-list hosts are settings of the build (UpdateHosts); tests give
// their own. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/env.h"
#include "base/kernel/error.h"

namespace boost::json {
class value;
}

namespace zolvex::outbound {
struct ParsedURL;
}

namespace zolvex::desktopupdate {

// The hosts of the download allow-list. Empty names match nothing.
struct UpdateHosts {
  std::string update_mirror;    // the product's update mirror, paths "/zolvex/"
  std::string bucket;           // the product's object-storage bucket, paths "/zolvex/"
  std::string code_host;        // the code-hosting site carrying release mirrors
  std::string code_asset_host;  // where that site's release downloads redirect
  std::string code_account;     // the maker's download account on that site
  std::string domestic_suffix;  // the domain of the domestic object-storage provider
};

// The hosts this build was configured with.
UpdateHosts BuiltInUpdateHosts();

struct DeltaArtifact;

struct PlatformArtifact {
  std::string url;
  std::vector<std::string> urls;
  std::string sha256;
  int64_t size = 0;
  std::map<std::string, DeltaArtifact> deltas;

  // The trimmed, non-blank entries of urls; else the trimmed url alone.
  std::vector<std::string> CandidateURLs() const;
};

struct DeltaArtifact {
  std::vector<std::string> urls;
  std::string sha256;
  int64_t size = 0;

  std::vector<std::string> CandidateURLs() const;
  PlatformArtifact ToPlatformArtifact() const;
};

struct Payload {
  int64_t schema = 0;
  std::string version;
  std::string commit;
  std::string notes;
  std::map<std::string, PlatformArtifact> platforms;
};

struct VerifiedFeed {
  Payload payload;
  std::string payload_bytes;
};

// The platform keys the updater reads; entries under other keys are
// neither validated nor used.
bool IsReadPlatformKey(std::string_view key);

// Reads exactly one JSON value (white space may follow) and hands it to
// `read`. A second value or anything malformed after the first fails with
// "trailing JSON".
Status DecodeJSONStrict(std::string_view bytes,
                        const std::function<Status(const boost::json::value&)>& read);

// One key of a strictly read object.
struct StrictField {
  std::string_view name;
  std::function<Status(const boost::json::value&)> read;
};
// Reads an object whose keys all match a field (without regard to case).
Status ReadStrictObject(const boost::json::value& value, const std::vector<StrictField>& fields);
// Readers for the plain field kinds; null leaves the target as it is.
Status ReadJsonString(const boost::json::value& value, std::string& out);
Status ReadJsonInt(const boost::json::value& value, int64_t& out);
Status ReadJsonStringList(const boost::json::value& value, std::vector<std::string>& out);

// Checks the envelope's signature and the payload's rules.
Result<VerifiedFeed> VerifyEnvelope(std::string_view document, std::string_view public_key,
                                    const UpdateHosts& hosts);

Status ValidatePayload(const Payload& payload, const UpdateHosts& hosts);
Status ValidateArtifactForSchema(const PlatformArtifact& artifact, int64_t schema,
                                 std::string_view payload_version, const UpdateHosts& hosts);
Status ValidateURLList(const std::vector<std::string>& urls, bool strict, const UpdateHosts& hosts);
Status ValidateArtifact(const PlatformArtifact& artifact, const UpdateHosts& hosts);
Status ValidateArtifactDigestAndSize(const PlatformArtifact& artifact);
Status ValidateArtifactURL(std::string_view url, bool strict, const UpdateHosts& hosts);

// The entry of one platform, checked.
Result<PlatformArtifact> SelectPlatformArtifact(const Payload& payload, std::string_view platform,
                                                const UpdateHosts& hosts);

bool IsKnownArtifactURL(const outbound::ParsedURL& url, const UpdateHosts& hosts);
bool IsKnownDownloadHost(std::string_view host, const UpdateHosts& hosts);
bool IsKnownRedirectHost(std::string_view host, const UpdateHosts& hosts);

// Whether mirrors in mainland China come first. With both hints blank the
// system's locale and time zone decide (read through `env`, then the
// process's zone files).
bool PreferDomesticSource(std::string_view locale, std::string_view timezone,
                          const EnvLookup& env = ProcessEnv());
bool IsMainlandChinaZone(std::string_view zone);
bool IsMainlandChinaLocale(std::string_view locale);
bool IsDomesticArtifactURL(std::string_view url, const UpdateHosts& hosts);
// A stable partition: the addresses whose domestic test equals the
// preference first, each group in the given order.
std::vector<std::string> OrderArtifactURLs(const std::vector<std::string>& urls,
                                           bool prefer_domestic, const UpdateHosts& hosts);

// 32 bytes from 44 characters of standard base64.
Result<std::string> ParsePublicKey(std::string_view text);
// An absolute https address with a host, in canonical text.
Result<std::string> NormalizeFeedURL(std::string_view text);

struct StableVersion {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
};
// "v" and three dot-separated numbers without leading zeros.
Result<StableVersion> ParseStableVersion(std::string_view text);
// -1, 0 or 1; an unparseable `a` counts as older (-1), an unparseable `b`
// is an error.
Result<int> CompareStable(std::string_view a, std::string_view b);
// The stable version the name of a running build stands for when the feed's
// versions are compared with it: a build names itself by its version and
// commit ("0.4.0+614a0363"), which compares as "v0.4.0"; a pre-release, a
// development build or any other name is returned unchanged (and so counts
// as older than every stable version).
std::string ComparableRunningVersion(std::string_view running);

}  // namespace zolvex::desktopupdate
