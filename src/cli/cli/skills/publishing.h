// Publishing a skill folder through the skills verb: the offline
// inspection of a folder into a bundle (its files, content hash and a
// reproducible upload archive), and the step-by-step publication over the
// market's device sign-in and private drafts, each step kept in the
// publishing state file.
//
// One command per call, from one thread; the state file's lock is held
// from before the state is read until the command ends.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "agents/skillhub/records.h"
#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "cli/cli/skills/skills.h"

namespace zolvex::skillhub {
class Client;
}

namespace zolvex::skillhubcli {

// Writes `v` as one line of JSON (HTML escaped, keys sorted when asked) and
// flushes it: the shape of every answer the skills verb prints.
Status EmitJsonLine(std::FILE* out, const boost::json::value& v, bool sort_keys = false);

// Limits of a bundle.
inline constexpr int64_t kMetadataFileLimit = 65536;
inline constexpr int64_t kBundleFilesLimit = 209715200;    // 200 MiB
inline constexpr int64_t kBundleArchiveLimit = 104857600;  // 100 MiB

// What inspection makes of a skill folder.
struct Bundle {
  skillhub::Metadata metadata;               // requirements and showcase never absent
  std::vector<skillhub::ReleaseFile> files;  // in byte order of their paths
  std::string content_hash;
  std::string archive_sha256;
  int64_t archive_bytes = 0;
  std::string archive;  // never printed
};

// Reads the metadata file and collects the folder's files without
// following a link, refusing credentials, keys and unsafe or repeated
// names. Sends nothing anywhere.
Result<Bundle> InspectBundle(const std::string& folder, const std::string& metadata_file);

// The media type of a path by the extension after its last "." (after the
// last "/" or "\"), "application/octet-stream" when none is registered.
std::string BundleMimeType(std::string_view path);

// Runs "inspect", "publish", "authorize", "poll", "upload", "preview",
// "status", "submit" or "revoke".
Status RunPublishing(const Context& ctx, const skillhub::Client& client, const Arguments& args,
                     const Clock& clock, std::FILE* out);

}  // namespace zolvex::skillhubcli
