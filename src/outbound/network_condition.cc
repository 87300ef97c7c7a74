/*
 * Classifies failed libcurl transfers from the curl code and errno, and wraps the error with a
 * typed detail when one applies.
 */
#include "outbound/network_condition.h"

#include <curl/curl.h>

#include <cerrno>

namespace zolvex::outbound {

NetworkCondition NetworkConditionFor(int curl_code, int os_errno) {
  NetworkCondition c;
  c.timeout = curl_code == CURLE_OPERATION_TIMEDOUT || os_errno == ETIMEDOUT;
  // A time-out also counts as temporary, so ETIMEDOUT sets both flags while ECONNRESET sets just
  // this one.
  c.temporary =
      c.timeout || os_errno == ECONNRESET || os_errno == ECONNABORTED || os_errno == EAGAIN;
  return c;
}

Error WithNetworkCondition(Error e, int curl_code, int os_errno) {
  NetworkCondition c = NetworkConditionFor(curl_code, os_errno);
  if (!c.timeout && !c.temporary) return e;
  return Error::WithDetail(c, "", Error::TextMode::kContext, &e);
}

Error WithDialFailure(Error e, int curl_code) {
  if (curl_code != CURLE_COULDNT_CONNECT && curl_code != CURLE_COULDNT_RESOLVE_PROXY) return e;
  return Error::WithDetail(DialFailure{}, "", Error::TextMode::kContext, &e);
}

}  // namespace zolvex::outbound
