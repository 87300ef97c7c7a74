// The manifest loader: a plug-in manifest document checked and turned into
// adapters, one per provider contribution (a ModuleProvider for a provider
// with a module, else a ManifestAdapter owning the manifest narrowed to that
// provider), or one adapter for a document without providers.
//
// Pure functions, safe from any thread. A failed load returns no adapters:
// one bad provider makes the whole plug-in unusable.
#pragma once

#include <string_view>
#include <vector>

#include "base/kernel/error.h"
#include "providers/protocol/adapter.h"
#include "providers/protocol/manifest.h"
#include "providers/protocol/manifest_adapter.h"

namespace zolvex::protocol {

// Reads and checks a document ("decode plugin manifest: <cause>", or the
// check's own text).
zolvex::Result<Manifest> DecodeCheckedManifest(std::string_view document);

zolvex::Result<std::vector<AdapterPtr>> LoadInstalledProviders(
    std::string_view document, const ManifestRules& rules = DefaultManifestRules());
// The same for a manifest already read (UnmarshalManifest), for callers that
// read it for other reasons first and would otherwise read it twice.
zolvex::Result<std::vector<AdapterPtr>> LoadInstalledProvidersOf(
    Manifest manifest, const ManifestRules& rules = DefaultManifestRules());
zolvex::Result<AdapterPtr> LoadManifest(std::string_view document,
                                        const ManifestRules& rules = DefaultManifestRules());

// The manifest narrowed to provider `index`: its metadata, then its
// operations, response, authentication, validations and variables.
zolvex::Result<Manifest> NormalizeManifestForProvider(Manifest manifest, size_t index);

}  // namespace zolvex::protocol
