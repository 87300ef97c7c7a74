/*
 * Sorts a libcurl code and an errno into a retry condition and a place of failure, and wraps
 * errors with the result. The wrappers pass empty text in context mode, so the wrapped error keeps
 * its own wording and the detail is found by type.
 */
#include "system/outbound/network_condition.h"

#include <curl/curl.h>

#include <cerrno>

namespace zolvex::outbound {

NetworkCondition NetworkConditionFor(int curl_code, int os_errno) {
  NetworkCondition c;
  c.timeout = curl_code == CURLE_OPERATION_TIMEDOUT || os_errno == ETIMEDOUT;
  // A time-out is always temporary too, so a caller deciding on a retry can test temporary alone.
  c.temporary =
      c.timeout || os_errno == ECONNRESET || os_errno == ECONNABORTED || os_errno == EAGAIN;
  return c;
}

TransferFailureKind TransferFailureKindFor(int curl_code, int os_errno, bool proxied,
                                           long proxy_connect_status) {
  using K = TransferFailureKind;
  // A proxy that cannot be reached or turns the tunnel down is named first:
  // the target was never asked.
  if (curl_code == CURLE_COULDNT_RESOLVE_PROXY || curl_code == CURLE_PROXY) return K::kProxy;
  // Zero means no answer to the tunnel request and decides nothing here; 407 gives kProxy, while
  // 200 falls through to the checks below.
  if (proxied && proxy_connect_status != 0 &&
      (proxy_connect_status < 200 || proxy_connect_status >= 300)) {
    return K::kProxy;
  }
  // Must precede the time-out check: through a proxy, the connect that failed was the one to the
  // proxy, even with ETIMEDOUT.
  if (proxied && curl_code == CURLE_COULDNT_CONNECT) return K::kProxy;
  switch (curl_code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_CLIENTCERT:
      return K::kTls;
    default:
      break;
  }
  // Comes before the connect check, so CURLE_COULDNT_CONNECT with ETIMEDOUT is kTimeout rather
  // than kConnect.
  if (curl_code == CURLE_OPERATION_TIMEDOUT || os_errno == ETIMEDOUT) return K::kTimeout;
  if (curl_code == CURLE_COULDNT_RESOLVE_HOST) return K::kResolve;
  if (curl_code == CURLE_COULDNT_CONNECT || os_errno == ECONNREFUSED || os_errno == EHOSTUNREACH ||
      os_errno == ENETUNREACH) {
    return K::kConnect;
  }
  return K::kOther;
}

Error WithTransferFailure(Error e, TransferFailureKind kind) {
  return Error::WithDetail(TransferFailure{kind}, "", Error::TextMode::kContext, &e);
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
