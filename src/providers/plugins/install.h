// Installs of package plug-ins by source: an npm spec, a tarball address
// (optionally "#sha256=" checked, with mirror fallback), a GitHub archive,
// or, for trusted callers only, an absolute path on this machine. Every
// fetch runs in a private staging folder plugins/.stage-* that is removed
// whatever happens; the package moves to plugins/<id> with the previous
// folder kept aside until the registry change is committed, so a failed
// install leaves the previous plug-in exactly as it was.
//
// Official built-ins come only through the official path: the curated
// registry's digest-checked archive, staged into the hot-update store, and
// only as a newer version (or a repair of a damaged one).
#pragma once

#include <string>
#include <string_view>

#include "base/kernel/error.h"

namespace zolvex::plugins {

struct ResolvedSource {
  std::string fetch_spec;
  std::string record_spec;
  bool local = false;
};
// The source rules: blank, local path (only with `allow_local`), address,
// "github:" spec, or an npm name with an optional version.
Result<ResolvedSource> ResolvePackageSource(std::string_view source, bool allow_local);

}  // namespace zolvex::plugins
