// The skills market's JSON records: release metadata and releases with
// their file manifests, reviews, attestations and compatibility, search
// pages, catalogue pages and file chunks.
//
// A list that may be absent is an optional vector: absent (a missing key or
// JSON null) and empty are different values, which the signature check
// compares. Reading leaves a missing key's field empty and refuses a value
// of another JSON type; writing leaves out the members marked "omitted when
// empty" and writes an absent unmarked list as null.
//
// Plain values; the functions are pure and safe from any thread.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"

namespace zolvex::skillhub {

template <class T>
using OptionalList = std::optional<std::vector<T>>;

struct Showcase {
  std::string url{};
  std::string type{};
  std::string caption{};
  bool operator==(const Showcase&) const = default;
};

struct ReleaseFile {
  std::string path{};
  std::string sha256;
  int64_t size = 0;
  std::string mime_type{};
  bool operator==(const ReleaseFile&) const = default;
};

struct ReviewTrial {
  std::string scenario{};
  std::string target{};
  std::string runtime_version{};
  std::string model{};
  std::string conclusion{};
  std::string tested_at{};
  bool operator==(const ReviewTrial&) const = default;
};

struct ReviewSummary {
  std::string reviewed_at{};
  int64_t revision = 0;
  std::string content_hash{};
  std::string archive_sha256;
  std::string preview_digest{};
  OptionalList<ReviewTrial> trials{};
  bool operator==(const ReviewSummary&) const = default;
};

struct Attestation {
  std::string algorithm{};
  std::string key_id{};
  std::string payload{};    // standard Base64 of the signed JSON
  std::string signature{};  // standard Base64 of the Ed25519 signature
  bool operator==(const Attestation&) const = default;
};

struct Compatibility {
  std::string status{};
  OptionalList<std::string> reasons{};
  bool operator==(const Compatibility&) const = default;
};

// What a publisher states about a skill; a release carries these members
// at its own top level.
struct Metadata {
  std::string skill_id{};  // omitted when empty
  std::string name{};
  std::string description{};
  std::string license{};
  std::string source_url{};
  std::string version_label{};
  OptionalList<std::string> requirements{};
  std::string requirement_notes{};  // omitted when empty
  OptionalList<Showcase> showcase{};
  std::string min_client_version{};     // omitted when empty
  OptionalList<std::string> tags{};     // omitted when empty
  OptionalList<std::string> aliases{};  // omitted when empty
  bool operator==(const Metadata&) const = default;
};

struct Release : Metadata {
  std::optional<ReviewSummary> review{};  // omitted when absent
  std::string release_id{};
  std::string author{};
  std::string content_hash{};
  std::string archive_sha256;
  int64_t archive_bytes = 0;
  OptionalList<ReleaseFile> files{};
  std::string download_url{};
  std::string published_at{};
  std::string signature{};                       // omitted when empty
  std::optional<Attestation> attestation{};      // omitted when absent
  std::optional<Compatibility> compatibility{};  // omitted when absent
  bool operator==(const Release&) const = default;
};

struct SearchItem {
  std::string kind{};
  std::string skill_id{};
  std::string release_id{};
  std::string version_label{};
  std::string name{};
  std::string description{};
  std::string author{};
  std::string license{};
  std::string source_url{};
  OptionalList<std::string> requirements{};
  Compatibility compatibility{};
  std::string verification{};
  bool operator==(const SearchItem&) const = default;
};

struct SearchResult {
  OptionalList<SearchItem> items{};
  int64_t total = 0;
  int64_t page = 0;
  int64_t page_size = 0;
  std::string target{};
};

struct Catalog {
  OptionalList<Release> items{};
  int64_t total = 0;
  int64_t page = 0;
  int64_t page_size = 0;
};

// Who is signed in to the market for publishing; user_id is above 0 for a
// real account.
struct PublishingAccount {
  int64_t user_id = 0;
  std::string username{};
  std::string display_name{};
  bool operator==(const PublishingAccount&) const = default;
};

// One release with the market's judgement of it for a target agent tool.
struct DiscoveryRelease {
  Release release{};
  Compatibility compatibility{};
  std::string verification{};
};

struct FileChunk {
  ReleaseFile file{};
  std::string encoding{};  // "utf-8" or "base64"
  std::string content{};
  int64_t offset = 0;
  int64_t next_offset = 0;
  bool eof = false;
};

boost::json::value ToJson(const Release& r);
boost::json::value ToJson(const SearchResult& r);
boost::json::value ToJson(const Catalog& c);
boost::json::value ToJson(const FileChunk& c);
boost::json::value ToJson(const DiscoveryRelease& d);

// From a decoded JSON value; null gives the empty record.
Result<Release> ReleaseFromJson(const boost::json::value& v);
Result<SearchResult> SearchResultFromJson(const boost::json::value& v);
Result<Catalog> CatalogFromJson(const boost::json::value& v);
Result<DiscoveryRelease> DiscoveryFromJson(const boost::json::value& v);

// Publisher metadata and one manifest entry on their own, in the members a
// release carries them with.
boost::json::value ToJson(const Metadata& m);
boost::json::value ToJson(const ReleaseFile& f);
Result<Metadata> MetadataFromJson(const boost::json::value& v);
Result<ReleaseFile> ReleaseFileFromJson(const boost::json::value& v);

// The compact JSON text of a release and its reading back.
std::string ReleaseJsonText(const Release& r);
Result<Release> ParseReleaseJson(std::string_view text);

}  // namespace zolvex::skillhub
