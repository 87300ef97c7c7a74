// Which build is running: product version, source commit, build time and
// the compiler that built it. Values fixed when the program is built win;
// the source control record of the checkout fills a missing commit and
// time; "dev" and "unknown" stand in for the rest.
//
// Constant data; safe from any thread.
#pragma once

#include <boost/json/fwd.hpp>
#include <string>
#include <vector>

namespace zolvex::buildinfo {

struct Info {
  std::string version;
  std::string commit;
  std::string build_time;
  std::string compiler;
};
// {"version","commit","buildTime","compiler"} in that order.
boost::json::object ToJson(const Info& info);

struct Linked {
  std::string version;
  std::string commit;
  std::string build_time;
};
// Settings of the source control record, in order ("vcs.revision",
// "vcs.time").
using BuildRecord = std::vector<std::pair<std::string, std::string>>;

Info Compose(const Linked& linked, const BuildRecord* record, std::string compiler);
Info Current();

}  // namespace zolvex::buildinfo
