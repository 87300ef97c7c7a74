#include "providers/generation/protocols/plugin_host.h"

#include <boost/json.hpp>
#include <filesystem>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/procrun/runner.h"

namespace zolvex::generation {
namespace {

// Reads the request from stdin, calls the function and writes one JSON
// envelope to stdout. The module's console output goes to stderr so that
// stdout carries nothing but the envelope.
constexpr std::string_view kNodeBootstrap = R"JS(
'use strict';
const write = process.stdout.write.bind(process.stdout);
for (const k of ['log', 'info', 'debug', 'warn']) console[k] = console.error;
process.stdout.write = (...a) => process.stderr.write(...a);
const chunks = [];
process.stdin.on('data', (c) => chunks.push(c));
process.stdin.on('end', async () => {
  let envelope;
  try {
    const req = JSON.parse(Buffer.concat(chunks).toString('utf8'));
    const mod = require(req.module);
    const fn = mod && mod[req.function];
    if (typeof fn !== 'function') throw new Error('module has no function ' + req.function);
    const out = await fn(req.args, { pluginId: req.pluginId, revision: req.revision });
    envelope = { ok: true, result: out === undefined ? null : out };
  } catch (e) {
    envelope = { ok: false, error: String((e && e.message) || e) };
  }
  write(JSON.stringify(envelope), () => process.exit(envelope.ok ? 0 : 1));
});
)JS";

std::string HostNodeProgram(const NodeHostOptions& options) {
  if (!options.node.empty()) return options.node;
  if (!options.bundle_dir.empty()) {
    std::filesystem::path bundled = std::filesystem::path(options.bundle_dir) / "runtime/bin/node";
    std::error_code ec;
    if (std::filesystem::is_regular_file(bundled, ec)) return bundled.string();
  }
  return "node";
}

}  // namespace

std::optional<std::chrono::nanoseconds> HostCallLimit(std::string_view function) {
  if (function == "submit") return std::chrono::seconds(300);
  if (function == "query") return std::chrono::seconds(60);
  if (function == "models") return std::chrono::seconds(25);
  return std::nullopt;
}

NodeHost::NodeHost(NodeHostOptions options) : options_(std::move(options)) {
  if (!options_.env) options_.env = ProcessEnv();
}

Status NodeHost::Do(const Context& ctx, boost::json::value& reply, std::string_view plugin_id,
                    std::string_view revision, std::string_view module_path,
                    std::string_view function, const boost::json::value& args) const {
  std::filesystem::path module(module_path);
  if (!module.is_absolute()) return Fail("插件模块路径必须是绝对路径");
  std::error_code ec;
  if (!std::filesystem::is_regular_file(module, ec)) return Fail("插件模块不存在");
  if (Trim(function).empty()) return Fail("插件函数名不能为空");

  boost::json::object request;
  request["module"] = module.string();
  request["function"] = std::string(function);
  request["args"] = args;
  request["pluginId"] = std::string(plugin_id);
  request["revision"] = std::string(revision);

  procrun::Options run;
  run.program = HostNodeProgram(options_);
  run.args = {"-e", std::string(kNodeBootstrap)};
  run.working_dir = module.parent_path();
  run.env = procrun::CleanEnvironment(options_.env);
  run.stdin_data = boost::json::serialize(request);
  run.stdout_cap = options_.reply_cap;
  run.stderr_cap = size_t{64} << 10;
  run.timeout = HostCallLimit(function);

  auto outcome = procrun::Run(ctx, run);
  if (!outcome) return Fail(outcome.error());
  if (outcome->out_truncated) return Fail("插件返回结果过大");
  auto envelope = ParseJsonObject(outcome->out);
  if (!envelope) {
    return Fail("插件宿主没有返回结果（" + outcome->ExitText() + "）");
  }
  const boost::json::value* ok = envelope->if_contains("ok");
  if (ok == nullptr || !ok->is_bool()) return Fail("插件宿主返回的结果无效");
  if (!ok->as_bool()) {
    std::string message;
    if (const auto* e = envelope->if_contains("error"); e != nullptr && e->is_string()) {
      message = std::string(e->as_string());
    }
    return Fail("插件函数 " + std::string(function) + " 失败：" +
                (message.empty() ? std::string("未知错误") : message));
  }
  const boost::json::value* result = envelope->if_contains("result");
  reply = result != nullptr ? *result : boost::json::value(nullptr);
  return Ok();
}

}  // namespace zolvex::generation
