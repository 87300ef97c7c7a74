// Business failures inside successful replies: many providers and relay
// gateways answer a failed request with HTTP 200 and put the failure in the
// JSON body ("error", "success": false, or a business "code" other than a
// success value). These functions decide whether a decoded reply is such a
// failure and pull out the upstream code and message.
//
// Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace boost::json {
class object;
class value;
}  // namespace boost::json

namespace zolvex::failure {

struct BusinessFailure {
  std::string code;
  std::string message;
  bool failed = false;
};

// Code and message (at most 500 characters) from "error", then "data",
// then the payload itself.
BusinessFailure FailureDetails(const boost::json::object& payload);
// A JSON value as an upstream code: at most 80 characters, "" for 0.
std::string NormalizedUpstreamErrorCode(const boost::json::value* v);
// True when the payload's "code" value (null when absent) means failure.
bool BusinessCodeFailed(const boost::json::value* v);
BusinessFailure PayloadBusinessFailure(const boost::json::object& payload);
// A body that is empty or not a JSON object is no failure.
BusinessFailure ResponseBusinessFailure(std::string_view body);

}  // namespace zolvex::failure
