/*
 * Runs getaddrinfo_a and waits for its callback or for the end of the context. The caller and the
 * callback each hold a reference to one Lookup, so a caller that gives up can return while the
 * resolver still uses that memory. The done flag, guarded by the mutex, tells the waiter that the
 * answer may be read.
 */
#include "system/outbound/host_lookup.h"

#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace zolvex::outbound {
namespace {

// Shared by the caller and the resolver's completion callback; whichever
// lets go last frees the answer.
struct Lookup {
  // The request points at this string and at the hints, so they must live, unmoved, as long as the
  // resolver may read them.
  std::string name;
  addrinfo hints{};
  gaicb request{};
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;

  ~Lookup() {
    if (request.ar_result != nullptr) freeaddrinfo(request.ar_result);
  }
};

void OnLookupDone(sigval value) {
  auto* holder = static_cast<std::shared_ptr<Lookup>*>(value.sival_ptr);
  {
    std::lock_guard lock((*holder)->mu);
    (*holder)->done = true;
  }
  (*holder)->cv.notify_all();
  // Deleted last: the caller may have left already, and this reference then keeps the mutex and
  // condition variable alive until here.
  delete holder;
}

Error LookupError(std::string_view host, int code) {
  std::string text = "lookup " + std::string(host) + ": ";
  if (code == EAI_SYSTEM) return Error::FromErrno(errno, text + "system error");
  return Error::New(text + gai_strerror(code));
}

Result<std::vector<IpAddress>> SystemLookup(const Context& ctx, std::string_view host) {
  // A literal address needs no resolver and is answered even when the context has ended.
  if (auto literal = IpAddress::Parse(host)) return std::vector<IpAddress>{*literal};
  ZX_RETURN_IF_ERROR(ctx.Err());
  auto lookup = std::make_shared<Lookup>();
  lookup->name = std::string(host);
  lookup->hints.ai_family = AF_UNSPEC;
  lookup->hints.ai_socktype = SOCK_STREAM;
  lookup->request.ar_name = lookup->name.c_str();
  lookup->request.ar_request = &lookup->hints;

  auto* holder = new std::shared_ptr<Lookup>(lookup);
  sigevent notify{};
  notify.sigev_notify = SIGEV_THREAD;
  notify.sigev_notify_function = OnLookupDone;
  notify.sigev_value.sival_ptr = holder;
  gaicb* list[1] = {&lookup->request};
  int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, &notify);
  if (rc != 0) {
    delete holder;
    return Fail(LookupError(host, rc));
  }

  {
    std::unique_lock lock(lookup->mu);
    // Wait also wakes at the deadline; the loop re-checks the context.
    while (!lookup->done && !ctx.Done()) {
      ctx.Wait(lookup->cv, lock, [&] { return lookup->done; });
    }
    // Tests the flag rather than the context, so an answer that arrives just as the deadline
    // passes is still used.
    if (!lookup->done) {
      lock.unlock();
      // A request cancelled before it started never calls back.
      if (gai_cancel(&lookup->request) == EAI_CANCELED) delete holder;
      return Fail(ctx.Err().error());
    }
  }
  int status = gai_error(&lookup->request);
  if (status != 0) return Fail(LookupError(host, status));
  std::vector<IpAddress> out;
  for (addrinfo* ai = lookup->request.ar_result; ai != nullptr; ai = ai->ai_next) {
    auto ip = IpAddress::FromSockaddr(ai->ai_addr);
    // The linear search keeps the resolver's order; entries that are neither IPv4 nor IPv6 yield
    // no address and are skipped.
    if (ip && std::find(out.begin(), out.end(), *ip) == out.end()) out.push_back(*ip);
  }
  return out;
}

}  // namespace

HostLookup SystemHostLookup() { return SystemLookup; }

}  // namespace zolvex::outbound
