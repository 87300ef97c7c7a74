/*
 * Issues random ticket texts that each stand for one user's resource, and resolves them again
 * until they expire. Issue stores a trimmed record under a fresh text; Lookup copies the record
 * out under the read lock and takes the write lock just to drop an expired entry or extend a live
 * one. Expired entries stay in the map, and count in Size, until Lookup asks for them or Issue
 * finds the map full.
 */
#include "library/asset/media_tickets.h"

#include <mutex>

#include "base/kernel/random.h"
#include "base/kernel/text.h"

namespace zolvex::asset {

std::string NormalizeMediaTicketVariant(std::string_view variant) {
  return ToLowerAscii(Trim(variant)) == "playback" ? "playback" : "original";
}

Result<IssuedTicket> MediaTicketStore::Issue(std::string_view user_id, std::string_view resource_id,
                                             std::string_view variant, std::string_view file_name,
                                             std::string_view mime_type) {
  ZX_ASSIGN_OR_RETURN(std::string text, RandomHex(32));
  TimePoint now = now_->Now();
  MediaTicket t{Trim(user_id),   Trim(resource_id), NormalizeMediaTicketVariant(variant),
                Trim(file_name), Trim(mime_type),   now,
                now + ttl_};
  std::unique_lock lock(mu_);
  // The full scan for expired entries runs only at the cap. If nothing has expired, the entry
  // closest to its expiry goes instead, so a new ticket is never refused for lack of room.
  if (tickets_.size() >= kMaxTickets) {
    std::erase_if(tickets_, [&](const auto& e) { return e.second.expires_at <= now; });
  }
  if (tickets_.size() >= kMaxTickets) {
    auto earliest = tickets_.begin();
    for (auto it = tickets_.begin(); it != tickets_.end(); ++it)
      if (it->second.expires_at < earliest->second.expires_at) earliest = it;
    tickets_.erase(earliest);
  }
  // Built before the moves below, which leave text and t without their contents.
  IssuedTicket out{text, t.expires_at};
  tickets_.emplace(std::move(text), std::move(t));
  return out;
}

std::optional<MediaTicket> MediaTicketStore::Lookup(std::string_view raw) {
  std::string ticket = Trim(raw);
  if (ticket.size() != 64) return std::nullopt;
  TimePoint now = now_->Now();
  MediaTicket found;
  {
    std::shared_lock lock(mu_);
    auto it = tickets_.find(ticket);
    if (it == tickets_.end()) return std::nullopt;
    found = it->second;
  }
  if (now >= found.expires_at) {
    std::unique_lock lock(mu_);
    auto it = tickets_.find(ticket);
    if (it != tickets_.end() && now >= it->second.expires_at) tickets_.erase(it);
    return std::nullopt;
  }
  if (ttl_ > Duration::zero() && found.expires_at - now <= ttl_ / 2) {
    TimePoint candidate = now + ttl_;
    TimePoint cap =
        found.issued_at == TimePoint{} ? now + ttl_ : found.issued_at + std::chrono::hours(6);
    if (candidate > cap) candidate = cap;
    // With a ttl above six hours the cap lies before the first expiry; this test keeps a slide
    // from shortening the ticket.
    if (candidate > found.expires_at) {
      std::unique_lock lock(mu_);
      auto it = tickets_.find(ticket);
      if (it != tickets_.end() && now < it->second.expires_at &&
          candidate > it->second.expires_at) {
        it->second.expires_at = candidate;
        found = it->second;
      }
    }
  }
  return found;
}

size_t MediaTicketStore::Size() const {
  std::shared_lock lock(mu_);
  return tickets_.size();
}

}  // namespace zolvex::asset
