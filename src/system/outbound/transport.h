// Transports: the senders that open and reuse connections for outbound
// requests, over libcurl.
//
// A Transport is bound to one target policy (target_policy.h). Before every
// request it takes the proxy from proxy discovery (the decision per request
// address is kept while the settings behind it stay the same); for a direct request it
// resolves the host through the policy (a refusal never reaches the
// network) and pins the checked addresses, so libcurl never looks the name
// up itself. When a socket is opened it is checked again: only the pinned
// addresses (or the proxy's own addresses) may be dialled, and never a
// loopback port this program listens on. A connection taken from the pool
// is checked against the policy once more before the request is written.
// The proxy is always set explicitly, so libcurl never reads proxy
// variables by its own rules. Redirects are never followed here.
//
// Each transport keeps its own pool of idle connections (100 in all, 20 per
// origin, 90 s idle); a "fresh" transport opens a new HTTP/1.1 connection for
// every request and closes it afterwards. HTTP/2 is offered over TLS.
//
// Transports are shared by all threads. TransportTrace is written by the
// sending thread and may be read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "system/desktopnet/proxy.h"
#include "system/outbound/http.h"
#include "system/outbound/ip_address.h"
#include "system/outbound/target_policy.h"

namespace zolvex::outbound {

// The loopback ports this program itself listens on. Outbound connections
// to them are refused, so an address in a provider's answer cannot make the
// program call its own API. Safe from any thread.
class OwnPorts {
 public:
  void Add(uint16_t port);
  void Remove(uint16_t port);
  bool Contains(uint16_t port) const;

 private:
  mutable std::mutex mu_;
  std::multiset<uint16_t> ports_;
};

// The process-wide set that the local servers register their ports in.
OwnPorts& OwnListenPorts();

// Marks a context: requests sent under it use a new connection that is
// closed after the response.
Context WithFreshConnection(const Context& ctx);
bool RequiresFreshConnection(const Context& ctx);

// How far a request got: whether a connection was obtained and the last
// phase reached ("dns", "connect", "tls", "request", "response_wait",
// "response"; empty before anything happened).
class TransportTrace {
 public:
  enum class Phase { kNone, kDns, kConnect, kTls, kRequest, kResponseWait, kResponse };

  // A copy of the request that reports to this trace; resets the phase.
  HttpRequest Attach(HttpRequest request);

  struct Outcome {
    bool connected = false;
    std::string phase;
  };
  // The phase is "dns" whenever `error` is (or wraps) a DNSResolutionError.
  Outcome Result(const Error* error) const;

  void SetPhase(Phase phase) { phase_.store(phase, std::memory_order_relaxed); }
  Phase phase() const { return phase_.load(std::memory_order_relaxed); }
  void MarkConnected() { connected_.store(true, std::memory_order_relaxed); }

 private:
  std::atomic<bool> connected_ = false;
  std::atomic<Phase> phase_ = Phase::kNone;
};

// The ends of a body that stopped early: the peer closed before sending
// anything (kErrEOF) or before the announced end (kErrUnexpectedEOF).
inline const Error kErrEOF = Error::New("EOF");
inline const Error kErrUnexpectedEOF = Error::New("unexpected EOF");

// A connection reset or aborted by the peer, or a broken pipe.
bool IsConnectionInterrupted(const Error& error);

// The order in which addresses are tried: the first one, then the later
// ones of the other family, then the later ones of the first family.
std::vector<IpAddress> OrderDialAddresses(const std::vector<IpAddress>& addresses);

struct TransportOptions {
  TargetKind kind = TargetKind::kOutbound;
  // A new HTTP/1.1 connection per request, closed afterwards.
  bool fresh = false;
  std::shared_ptr<const TargetPolicy> policy;
  desktopnet::ProxySource proxy;
  OwnPorts* own_ports = &OwnListenPorts();
  // The longest TLS handshake, counted from the connected socket (also the
  // tunnel through a proxy); 0: only the connect limit, which covers the
  // TCP connect and the handshake together (30 s).
  Duration tls_handshake_timeout{};
  // Tests only: the PEM file of the authorities that server certificates
  // are checked against, in place of the system's trusted roots. Set only
  // by test code; nothing reads it from the environment or settings.
  std::string test_ca_file;
};

class Transport final : public RequestSender {
 public:
  explicit Transport(TransportOptions options);
  ~Transport() override;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  Status RoundTrip(const Context& ctx, const HttpRequest& request,
                   ResponseSink& sink) const override;
  std::string NetworkRoute(const HttpRequest& request) const override;

  const TransportOptions& options() const { return options_; }

 private:
  struct Pool;
  TransportOptions options_;
  std::unique_ptr<Pool> pool_;
  desktopnet::ProxyDecisions proxy_;
};

}  // namespace zolvex::outbound
