/*
 * Runs curl with its header dump and body sent to files in a temporary directory, and parses those
 * files only after a successful run.
 */
#include "base/testing/curl.h"

#include <fstream>
#include <sstream>

#include "base/kernel/text.h"
#include "base/procrun/runner.h"
#include "base/testing/temp_dir.h"

namespace zolvex::testing {
namespace {

std::string ReadWhole(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

Result<CurlAnswer> Curl(const std::string& url, const std::vector<std::string>& args) {
  TempDir dir;
  procrun::Options o;
  o.program = "curl";
  // "--noproxy *" keeps proxy settings in the test's environment from diverting the request.
  o.args = {"-sS", "--noproxy", "*", "-D", (dir / "head").string(), "-o", (dir / "body").string()};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.args.push_back(url);
  o.timeout = std::chrono::seconds(60);
  auto run = procrun::Run(Context::Background(), o);
  if (!run) return Fail(run.error());
  if (!run->Succeeded()) return Fail("curl " + run->ExitText() + ": " + run->err);
  CurlAnswer answer;
  std::istringstream head(ReadWhole(dir / "head"));
  std::string line;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("HTTP/")) {
      size_t sp = line.find(' ');
      // "HTTP/1.1 404 Not Found" gives 404, as atoi stops at the second space; a status line
      // without a space gives 0.
      answer.status = sp == std::string::npos ? 0 : std::atoi(line.c_str() + sp + 1);
      // A new status line starts a new block, so the headers of a preceding 100 Continue are
      // dropped.
      answer.headers.clear();
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // A header sent twice keeps its last value.
    answer.headers[ToLowerAscii(line.substr(0, colon))] = Trim(line.substr(colon + 1));
  }
  answer.body = ReadWhole(dir / "body");
  return answer;
}

}  // namespace zolvex::testing
