// The curl program as a test's HTTP client: a real, independent peer for
// the servers' byte ranges, conditional answers, HEAD and streamed bodies,
// run as a child through the process runner. The answer's last header
// block (after any 1xx) and its body come back; headers are keyed by
// their lower-case names.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/kernel/error.h"

namespace zolvex::testing {

struct CurlAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  std::string Header(const std::string& lower) const {
    auto it = headers.find(lower);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Runs "curl -sS <args...> <url>" with its header dump and body captured;
// an error when curl cannot run or fails (exit status other than 0).
Result<CurlAnswer> Curl(const std::string& url, const std::vector<std::string>& args = {});

}  // namespace zolvex::testing
