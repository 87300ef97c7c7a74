// Media tickets: short-lived random names under which the loopback media
// address serves one resource to the embedded page and its players without
// the API's credentials. In memory only; at most 2048 at a time.
//
// A ticket used at least once in every half of its lifetime slides forward,
// but never beyond six hours after its issue. Ticket texts are secrets:
// never log them.
//
// Threading: any thread. Lookups share a read lock; every change takes the
// write lock and reads the entry again first.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"

namespace zolvex::asset {

struct MediaTicket {
  std::string user_id;
  std::string resource_id;
  std::string variant;  // "original" or "playback"
  std::string file_name;
  std::string mime_type;
  TimePoint issued_at{};
  TimePoint expires_at{};
};

struct IssuedTicket {
  std::string ticket;
  TimePoint expires_at{};
};

class MediaTicketStore {
 public:
  static constexpr size_t kMaxTickets = 2048;

  MediaTicketStore(const Clock& clock, Duration ttl) : now_(&clock), ttl_(ttl) {}

  Result<IssuedTicket> Issue(std::string_view user_id, std::string_view resource_id,
                             std::string_view variant, std::string_view file_name,
                             std::string_view mime_type);
  // The ticket when valid (with its expiry after any slide).
  std::optional<MediaTicket> Lookup(std::string_view ticket);
  size_t Size() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, MediaTicket, std::less<>> tickets_;
  const Clock* now_;
  Duration ttl_;
};

// "playback" for that word in any case and spacing, else "original".
std::string NormalizeMediaTicketVariant(std::string_view variant);

}  // namespace zolvex::asset
