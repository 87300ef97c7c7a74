// The plug-in host: runs one named function of a plug-in's script module
// and hands back its JSON result. The least host here starts `node` once per
// call through the process runner: the request (module path, function and
// JSON arguments) goes in on stdin, the result comes back on stdout, and
// stderr is only the module's log, never read as a result. The child gets
// the cleaned environment of the runner, so no credential of this process
// leaks into a module beyond the arguments it is given.
//
// NodeHost is immutable and safe from any thread; each call blocks its
// caller until the child has ended.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/kernel/context.h"
#include "base/kernel/env.h"
#include "base/kernel/error.h"

namespace zolvex::generation {

class Host {
 public:
  virtual ~Host() = default;
  // Runs `function` of the module at `module_path` with `args` and decodes
  // its JSON result into `reply`. An expired per-function limit gives the
  // context's deadline error.
  virtual Status Do(const Context& ctx, boost::json::value& reply, std::string_view plugin_id,
                    std::string_view revision, std::string_view module_path,
                    std::string_view function, const boost::json::value& args) const = 0;
};

// "submit" 300 s, "query" 60 s, "models" 25 s; other functions only the
// caller's context.
std::optional<std::chrono::nanoseconds> HostCallLimit(std::string_view function);

struct NodeHostOptions {
  // The node program: a path, or a bare name looked up on PATH. Empty: the
  // bundled "runtime/bin/node" under `bundle_dir` when it exists, else
  // "node" on PATH.
  std::string node;
  std::string bundle_dir;
  // The environment the child's cleaned one is made from.
  EnvLookup env;
  // Bytes kept of the result and of the module's log.
  size_t reply_cap = size_t{16} << 20;
};

class NodeHost final : public Host {
 public:
  explicit NodeHost(NodeHostOptions options);
  Status Do(const Context& ctx, boost::json::value& reply, std::string_view plugin_id,
            std::string_view revision, std::string_view module_path, std::string_view function,
            const boost::json::value& args) const override;

 private:
  NodeHostOptions options_;
};

}  // namespace zolvex::generation
