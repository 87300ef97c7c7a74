// A Model Context Protocol tool server over newline-delimited JSON-RPC 2.0:
// one message per line on the input, one per line on the output. It
// answers initialize, ping, tools/list and tools/call, and takes the
// initialized and cancelled notifications; everything else is "method not
// found". Tool calls run concurrently on a bounded set of worker threads,
// each under its own Context, a child of the serving context, which a
// cancellation notification for that call cancels; a cancelled call is not
// answered.
//
// The output is written only by the server, one whole line at a time under
// one lock, so lines of concurrent answers never interleave.
//
// Tools are added before Serve, from one thread; Serve is called once.
// Handlers run on worker threads and must be safe to run concurrently.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/kernel/context.h"
#include "base/kernel/error.h"

namespace boost::json {
class value;
}

namespace zolvex::cli::mcp {

struct Content {
  enum class Kind { kText, kImage, kAudio };
  Kind kind = Kind::kText;
  std::string text;       // the text, or the raw bytes of an image or audio
  std::string mime_type;  // image and audio only
};

struct ToolResult {
  std::vector<Content> content;
  bool is_error = false;
};
ToolResult TextResult(std::string text, bool is_error = false);

// `arguments` is the call's "arguments" member, nullptr when it has none.
using ToolHandler = std::function<ToolResult(const Context&, const boost::json::value* arguments)>;

struct Tool {
  std::string name;
  std::string description;
  std::string input_schema;  // a JSON Schema object, as JSON text
  bool read_only = false;
  ToolHandler handler;
};

struct Implementation {
  std::string name;
  std::string version;
};

// The protocol versions this server speaks; a client asking for another
// gets kDefaultProtocolVersion.
inline constexpr const char* kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                    "2024-11-05"};
inline constexpr const char* kDefaultProtocolVersion = "2025-06-18";

class Server {
 public:
  explicit Server(Implementation self, size_t max_workers = 64);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void AddTool(Tool tool);
  size_t ToolCount() const;

  // Reads messages from `in_fd` and answers on `out_fd` until the input ends
  // or `ctx` is cancelled, then waits for the running calls (cancelled with
  // `ctx`, or finishing after the end of input). Fails only when the input
  // cannot be read or the output cannot be written.
  Status Serve(const Context& ctx, int in_fd, int out_fd);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zolvex::cli::mcp
