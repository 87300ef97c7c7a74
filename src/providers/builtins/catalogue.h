// The catalogue of compiled-in protocols: three text protocols and ten
// asynchronous video task protocols in one Registry, built on first use and
// kept for the life of the process. Callers only resolve and read from it.
//
// Safe from any thread: the first caller builds the registry, every caller
// sees the same finished one.
#pragma once

#include <memory>

#include "providers/protocol/registry.h"

namespace zolvex::builtins {

std::shared_ptr<const protocol::Registry> Builtins();

}  // namespace zolvex::builtins
