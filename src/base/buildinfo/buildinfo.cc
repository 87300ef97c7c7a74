#include "base/buildinfo/buildinfo.h"

#include <boost/json.hpp>

#include "base/kernel/text.h"

namespace zolvex::buildinfo {

// Written at every build into a file of this package alone (see its
// CMakeLists.txt), so that a new commit recompiles nothing else.
extern const char kStampedProductVersion[];
extern const char kStampedCommit[];
extern const char kStampedCommitTime[];
extern const char kStampedModified[];

boost::json::object ToJson(const Info& info) {
  boost::json::object o;
  o["version"] = info.version;
  o["commit"] = info.commit;
  o["buildTime"] = info.build_time;
  o["compiler"] = info.compiler;
  return o;
}

Info Compose(const Linked& linked, const BuildRecord* record, std::string compiler) {
  Info info;
  info.version = DefaultString(Trim(linked.version), "dev");
  info.commit = DefaultString(Trim(linked.commit), "unknown");
  info.build_time = DefaultString(Trim(linked.build_time), "unknown");
  if (record != nullptr) {
    for (const auto& [key, value] : *record) {
      std::string v = Trim(value);
      if (v.empty()) continue;
      if (key == "vcs.time" && info.build_time == "unknown") info.build_time = v;
      if (key == "vcs.revision" && info.commit == "unknown") info.commit = v;
    }
  }
  info.compiler = std::move(compiler);
  return info;
}

std::string StampedVersion(std::string_view product_version, std::string_view commit,
                           bool modified) {
  std::string version = Trim(product_version);
  std::string c = Trim(commit);
  if (version.empty() || c.empty()) return version;
  return version + "+" + c.substr(0, 8) + (modified ? ".dirty" : "");
}

Info Current() {
  static const Info info = [] {
    BuildRecord record = {{"vcs.revision", kStampedCommit}, {"vcs.time", kStampedCommitTime}};
    Linked linked{ZX_LINKED_VERSION, ZX_LINKED_COMMIT, ZX_LINKED_BUILD_TIME};
    if (Trim(linked.version).empty()) {
      std::string commit = Trim(linked.commit);
      // A commit fixed at configure time names a build made for release;
      // only the checkout's own commit can be told modified.
      linked.version = commit.empty() ? StampedVersion(kStampedProductVersion, kStampedCommit,
                                                       kStampedModified[0] != 0)
                                      : StampedVersion(kStampedProductVersion, commit);
    }
    return Compose(linked, &record, "gcc " __VERSION__);
  }();
  return info;
}

}  // namespace zolvex::buildinfo
