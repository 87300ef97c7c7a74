// The playback service's store ports over the real repository, for the
// tests of the playback service and of the routes that serve its copies.
// Safe from any thread (the repository serialises statements).
#pragma once

#include <atomic>

#include "media/playback/service.h"
#include "store/repository/core/repository.h"
#include "store/repository/resources/resource_store.h"

namespace zolvex::playback {

// The application service's ports, over the real repository.
class RepositoryPlaybackStore : public Store, public CacheStore {
 public:
  explicit RepositoryPlaybackStore(const repository::Repository& repo) : repo_(repo) {}
  // ResetStuckPlaybackTranscodes fails this many times first.
  std::atomic<int> reset_failures{0};

  Result<bool> ClaimPlaybackTranscode(std::string_view id) override {
    return repository::ClaimPlaybackTranscode(repo_, id);
  }
  Result<bool> FinishPlaybackTranscode(std::string_view id, std::string_view status,
                                       std::string_view key, std::string_view error) override {
    return repository::FinishPlaybackTranscode(repo_, id, status, key, error);
  }
  Result<bool> MarkPlaybackNone(std::string_view id) override {
    return repository::MarkPlaybackNone(repo_, id);
  }
  Status ReleasePlaybackTranscodeClaim(std::string_view id) override {
    return repository::ReleasePlaybackTranscodeClaim(repo_, id);
  }
  Status ResetStuckPlaybackTranscodes() override {
    if (reset_failures > 0) {
      --reset_failures;
      return Fail("database is locked");
    }
    return repository::ResetStuckPlaybackTranscodes(repo_);
  }
  Result<model::Resource> ResourceForUser(std::string_view user, std::string_view id) override {
    return repository::ResourceForUser(repo_, user, id);
  }
  Result<std::vector<model::Resource>> PlaybackCopiesForUser(std::string_view user) override {
    return repository::PlaybackCopiesForUser(repo_, user);
  }
  Status ResetPlaybackCopy(std::string_view user, std::string_view id,
                           std::string_view key) override {
    return repository::ResetPlaybackCopy(repo_, user, id, key);
  }

 private:
  repository::Repository repo_;
};

}  // namespace zolvex::playback
