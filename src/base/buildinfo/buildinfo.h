// Which build is running: product version, source commit, build time and
// the compiler that built it. Values fixed when the program is built win;
// otherwise the build names itself by the product's version and the commit
// it was built from ("0.1.0+614a0363"), and the source control record of
// the checkout fills the commit and time; "dev" and "unknown" stand in for
// what nothing tells.
//
// Constant data; safe from any thread.
#pragma once

#include <boost/json/fwd.hpp>
#include <string>
#include <string_view>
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
// The version a build of `product_version` made from `commit` calls itself:
// the product version, "+" and the commit's first eight characters; the
// product version alone without a commit; "" without a product version. A
// build from a checkout with local changes (`modified`) adds ".dirty" after
// the commit ("0.1.0+614a0363.dirty").
std::string StampedVersion(std::string_view product_version, std::string_view commit,
                           bool modified = false);
Info Current();

}  // namespace zolvex::buildinfo
