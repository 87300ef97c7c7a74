/*
 * Merges linked values, the source control record and the compiler text into one build
 * description, which ToJson renders under fixed keys.
 */
#include "buildinfo/buildinfo.h"

#include <boost/json.hpp>

#include "kernel/text.h"

namespace zolvex::buildinfo {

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
      // The placeholder marks a gap: a blank linked commit became "unknown" above, so a recorded "
      // abc123 " gives "abc123", while a linked "fixed" stays.
      if (key == "vcs.time" && info.build_time == "unknown") info.build_time = v;
      if (key == "vcs.revision" && info.commit == "unknown") info.commit = v;
    }
  }
  info.compiler = std::move(compiler);
  return info;
}

Info Current() {
  // Composed once, on the first call; initialising a local static is thread-safe, and callers
  // receive copies.
  static const Info info = [] {
    BuildRecord record = {{"vcs.revision", ZX_VCS_REVISION}, {"vcs.time", ZX_VCS_TIME}};
    return Compose({ZX_LINKED_VERSION, ZX_LINKED_COMMIT, ZX_LINKED_BUILD_TIME}, &record,
                   "gcc " __VERSION__);
  }();
  return info;
}

}  // namespace zolvex::buildinfo
