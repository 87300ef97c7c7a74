// Registry holds the adapters a process can use, keyed by protocol id, and
// finds one by its id or by another id it is known under (a legacy alias).
// The built-in catalogue is one registry; the plug-in runtime builds others
// that add the protocols of installed plug-ins.
//
// Ids and aliases are compared exactly after trimming white space. An exact
// id always wins over an alias; of adapters listing the same alias, the one
// registered first answers. The aliases are read from an adapter's metadata
// once, when it is registered.
//
// All methods are safe from any thread: lookups share a read lock, Register
// and Unregister take it exclusively. No lock is held while a caller uses a
// returned adapter, and Register reads the adapter's metadata before locking.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/kernel/error.h"
#include "providers/protocol/adapter.h"

namespace zolvex::protocol {

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  zolvex::Status Register(AdapterPtr adapter);
  // Loads a plug-in manifest document as one adapter (LoadManifest) and
  // registers it.
  zolvex::Status RegisterManifest(std::string_view document);
  // Whether an adapter was removed.
  bool Unregister(std::string_view id);
  // By exact (trimmed) id.
  AdapterPtr Get(std::string_view id) const;
  // By id, else by alias; nullptr when nothing answers.
  AdapterPtr Resolve(std::string_view id_or_alias) const;
  // Metadata of the adapters offered on `surface` with `capability` (either
  // filter empty: any), usable ones only unless include_unusable; by id.
  std::vector<protocol::Metadata> List(std::string_view surface, std::string_view capability,
                                       bool include_unusable) const;
  // Whether the protocol resolves, is usable and offers the capability.
  bool IsCapability(std::string_view id_or_alias, std::string_view capability) const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Entry {
    AdapterPtr adapter;
    std::vector<std::string> aliases;
  };

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> adapters_;
  // Alias to the ids listing it, in registration order.
  std::unordered_map<std::string, std::vector<std::string>, Hash, std::equal_to<>> aliases_;
};

// A registry holding the given adapters, registered in order; the first
// failure is returned instead.
zolvex::Result<std::shared_ptr<Registry>> NewRegistry(std::vector<AdapterPtr> adapters);

// The ids a protocol is found under: its id, the Google-prefixed form of
// "gemini-generate-content", then its legacy aliases; trimmed, without
// repeats or empty entries.
std::vector<std::string> ResolvableIDs(const protocol::Metadata& metadata);

// Whether the metadata describes a protocol that may be used.
bool Usable(const protocol::Metadata& metadata);

}  // namespace zolvex::protocol
