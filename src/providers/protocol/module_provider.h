// Module providers: provider contributions served by a script module of the
// plug-in's npm package, run by the plug-in host instead of being sent as
// HTTP requests. On the protocol side a ModuleProvider carries the
// provider's metadata, where its module lives and its authentication, and
// refuses every request operation with kErrModuleProvider; the generation
// executor recognises it by its type and hands the task to the host.
//
// A ModuleProvider is an immutable value once bound and may be shared
// between threads. BindModuleProviders changes the list it is given, which
// its caller owns until it publishes it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"
#include "providers/protocol/adapter.h"
#include "providers/protocol/types.h"

namespace zolvex::protocol {

inline const Error kErrModuleProvider = Error::New("JS 生成接口由插件宿主执行，不构造 HTTP 请求");

class ModuleProvider final : public Adapter, public MediaAuthAdapter {
 public:
  protocol::Metadata info;
  std::string plugin;
  // Relative to the package root ("/" form) until bound, then absolute.
  std::string module;
  // The revision of the package holding the module; empty until bound.
  std::string revision;
  ManifestAuth auth;

  protocol::Metadata Metadata() const override { return info; }
  protocol::Capabilities Capabilities() const override {
    return {.media_auth = this, .module = this};
  }
  ManifestAuth MediaAuth() const override { return auth; }
  zolvex::Result<RequestSpec> BuildCreate(const Context&, const RequestContext&) const override;
  zolvex::Result<CreateResult> ParseCreate(const Context&, std::string_view) const override;
  zolvex::Result<RequestSpec> BuildPoll(const Context&, const PollContext&) const override;
  zolvex::Result<PollResult> ParsePoll(const Context&, const PollContext&,
                                       std::string_view) const override;
  zolvex::Result<RequestSpec> BuildCancel(const Context&, const PollContext&) const override;
};

// Ties the module providers of the list to the package folder and revision
// (the module path joined under the folder); with a blank folder each
// becomes an UnavailableAdapter, since only npm packages run modules. Other
// adapters stay. Returns the list.
std::vector<AdapterPtr>& BindModuleProviders(std::vector<AdapterPtr>& adapters,
                                             std::string_view package_dir,
                                             std::string_view revision);

}  // namespace zolvex::protocol
