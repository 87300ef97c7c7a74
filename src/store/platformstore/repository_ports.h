// The platform's ports over the workspace repository: the host that reads a
// system channel's own concurrency limit and the reader of stored settings
// documents. The application service builds the platform service with
// these; tests of the platform alone use in-memory ports instead.
//
// Both are safe from any thread (the repository serialises statements).
#pragma once

#include <memory>

#include "base/platform/service.h"
#include "base/platform/settings_reader.h"
#include "store/repository/core/repository.h"

namespace zolvex::platformstore {

struct HostConfig {
  // An empty repository answers 0 for every channel.
  repository::Repository repo;
};

// The limit of the enabled system channel with that id; every read error,
// a missing channel included, is passed on.
std::shared_ptr<const platform::Host> NewConfigHost(HostConfig config);
// The settings row of a key from the system settings table, or nullopt.
std::shared_ptr<const platform::SettingsReader> NewRepositorySettingsReader(
    repository::Repository repo);

}  // namespace zolvex::platformstore
