// The pieces of the command-line program shared by its sources: the
// command error, flag sets, the workspace client and the command handlers.
#pragma once

#include <atomic>
#include <boost/json/fwd.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/kernel/context.h"
#include "base/kernel/env.h"
#include "base/kernel/error.h"
#include "cli/cli/cli.h"
#include "cli/cli/mcp/server.h"

namespace zolvex::cli {

// A refusal or failure the program recognises; `code` is the exit code.
struct CommandError {
  int code = 1;
  std::string reason;
  std::string msg;
  std::string details;  // compact JSON object, "" when none
};
Error Refuse(int code, std::string reason, std::string msg, std::string details = {});

// ---- flag sets ----

// Seen by a flag set on "-h", "-help" or "--help" (its summary is printed).
inline const Error kErrHelp = Error::New("help requested");

class FlagSet {
 public:
  FlagSet(std::string name, const Io& io) : name_(std::move(name)), io_(io) {}
  std::string* Text(std::string name, std::string def, std::string help);
  int64_t* Int(std::string name, int64_t def, std::string help);
  bool* Bool(std::string name, bool def, std::string help);
  std::vector<std::string>* List(std::string name, std::string help);
  // Parses up to the first argument that is no flag (or past "--").
  Status Parse(const std::vector<std::string>& args);
  const std::vector<std::string>& Rest() const { return rest_; }
  // The flag appeared on the command line.
  bool Seen(std::string_view name) const;
  void PrintSummary() const;

 private:
  enum class Kind { kText, kInt, kBool, kList };
  struct Flag {
    std::string name;
    Kind kind;
    std::string help;
    std::string def;
    std::string* text = nullptr;
    int64_t* number = nullptr;
    bool* boolean = nullptr;
    std::vector<std::string>* list = nullptr;
  };
  Flag& Add(std::string name, Kind kind, std::string help, std::string def);
  Status Set(Flag& flag, std::string_view value);
  Status Failed(std::string text);

  std::string name_;
  Io io_;
  std::vector<std::unique_ptr<Flag>> flags_;
  std::vector<std::unique_ptr<std::string>> texts_;
  std::vector<std::unique_ptr<int64_t>> ints_;
  std::vector<std::unique_ptr<bool>> bools_;
  std::vector<std::unique_ptr<std::vector<std::string>>> lists_;
  std::vector<std::string> seen_;
  std::vector<std::string> rest_;
};

// A help request becomes success, any other parse failure "bad_flags".
Status FlagError(const Status& parsed);
Status RequireVerb(std::string_view group, const std::vector<std::string>& args,
                   std::string_view verb);
Status EmitJson(const Io& io, std::string_view compact_json);
// Reads an open file to its end, at most `limit` bytes: one byte more
// fails kErrFileTooLarge before the rest is read.
Result<std::string> ReadCapped(int fd, size_t limit);
void PrintResult(const Io& io, std::string_view raw, bool json);

// ---- workspace client ----

struct OpDescriptor {
  std::string id;
  std::string summary;
  bool read_only = false;
  std::string scope;
  std::string params = "null";  // raw JSON as received
  bool submits_generation = false;
};

inline constexpr size_t kReplyLimit = 25165824;

Status ValidateBaseUrl(std::string_view address);
// Escaped as one URL path segment, or as a query value (a space as "+").
std::string Escape(std::string_view s, bool query);
std::string PathSegment(std::string_view s);
std::string QueryValue(std::string_view s);

// Seen by Exchange for a reply longer than the request's limit.
inline const Error kErrReplyTooLarge = Error::New("reply too large");

// The workspace client, built once per process. Every request finds the
// workspace again; the lock serialises only that refresh, so requests of
// the tool server's calls run concurrently.
class Client {
 public:
  static Result<std::unique_ptr<Client>> New(const EnvLookup& env);

  struct Request {
    std::string_view method;
    std::string_view path;  // under the base address, already escaped
    std::string content_type = "application/json";
    std::optional<std::string> body;
    std::vector<std::pair<std::string, std::string>> headers;
    size_t reply_limit = kReplyLimit;
    // The client id and bearer headers also when no client id is set.
    bool always_send_client = false;
  };
  struct Reply {
    int status = 0;
    std::string content_type;
    std::string body;
  };
  // One request with the caller's credentials; the reply as it came.
  Result<Reply> Exchange(const Context& ctx, const Request& request);
  // From now on every request carries the tool server's marker header.
  void MarkServingMCP() { serving_mcp_.store(true); }
  const std::string& ClientId() const { return client_id_; }
  // Whether requests go out on the owner's channel alone (an owner token,
  // no client id and no desktop token).
  bool OwnerChannelOnly() const {
    return client_id_.empty() && desktop_token_.empty() && !owner_token_.empty();
  }
  // Where the base address comes from, for the tool server's first line.
  std::string BaseSource();

  // (base address, pipe path); both empty when no workspace is reachable.
  std::pair<std::string, std::string> CurrentEndpoint();
  // The raw JSON of the reply envelope's "data". `body` is JSON text.
  Result<std::string> Do(const Context& ctx, std::string_view method, std::string_view path,
                         std::optional<std::string> body);
  Result<std::vector<OpDescriptor>> ListOps(const Context& ctx, bool read_only);
  Result<std::string> CallOp(const Context& ctx, std::string_view op, std::string_view key,
                             std::string_view params);
  // Fills the owner token from the data folder's file when nothing else
  // identifies the caller; never fails.
  void EnsureLocalOwnerToken();
  // The command error of a workspace refusal. The workspace's outer gate
  // answers every caller it cannot place ("desktop_token_required": a
  // client id whose token it does not know, a wrong owner token, an owner
  // token on a route that takes only clients, no credential at all) with
  // the desktop's own text; the caller is told instead which credential it
  // sent, or that it sent none, and that the outside-agents page gives one.
  Error Refusal(int status, std::string reason, std::string msg, std::string details) const;

 private:
  explicit Client(EnvLookup env) : env_(std::move(env)) {}
  EnvLookup env_;
  std::mutex mu_;
  std::atomic<bool> serving_mcp_{false};
  bool fixed_base_url_ = false;
  std::string base_url_;
  std::string client_id_;
  std::string token_;
  std::string owner_token_;
  std::string desktop_token_;
};

Error MapEnvelopeError(int status, std::string reason, std::string msg, std::string details);
// A text field of a reply envelope ("" when absent or no text), and its
// "details" as sorted compact JSON ("" when absent or empty).
std::string EnvelopeText(const boost::json::object& o, std::string_view key);
std::string EnvelopeDetails(const boost::json::object& o);

// ---- business gateway ----

// One route of the workspace's business catalogue.
struct BusinessTool {
  std::string id;
  std::string summary;
  std::string method;
  std::string path;  // template under the API root, parameters as ":name"
  bool read_only = false;
  bool submits_generation = false;
  std::string cost;
  std::string params = "{}";  // JSON Schema object, as JSON text
};
// As the catalogue lists it: compact JSON.
std::string BusinessToolJson(const BusinessTool& tool);

struct BusinessFile {
  std::string name;
  std::string mime_type;
  std::string data;  // standard base64
};

// The arguments of one business call.
struct BusinessArgs {
  std::map<std::string, std::string> path;
  std::map<std::string, std::string> query;
  std::string body;  // JSON text; "" for none
  std::string file_path;
  std::string operation_id;
  std::optional<BusinessFile> file;
};
Result<BusinessArgs> DecodeBusinessArgs(const boost::json::value& v);

inline constexpr size_t kUploadLimit = size_t{64} << 20;

Result<std::vector<BusinessTool>> BusinessTools(Client& client, const Context& ctx);
// The reply's data as JSON text ("" for an empty one), or for a file the
// object {"data": base64, "mimeType": type}.
Result<std::string> CallBusiness(Client& client, const Context& ctx, const BusinessTool& tool,
                                 const BusinessArgs& args);
Result<std::string> WithTaskClientOperationId(std::string_view body, std::string_view op_id);
mcp::ToolResult BusinessToolContent(std::string_view reply);
// The gateway pair "business.list" and "business.call"; the number of tools
// added (0 when no route is eligible).
int RegisterBusinessGateway(mcp::Server& server, Client& client,
                            const std::vector<BusinessTool>& catalog, bool read_only);
// One tool per eligible route; the number of tools added.
int RegisterBusinessMCP(mcp::Server& server, Client& client,
                        const std::vector<BusinessTool>& catalog, bool read_only);

// A failed tool call: one text block with the error's machine form.
mcp::ToolResult ToolError(const Error& err);

// ---- commands ----

struct Command {
  Client& client;
  const EnvLookup& env;
  Io io;
};
Status RunOpsList(Command& c, const std::vector<std::string>& args);
Status RunOpsCall(Command& c, const std::vector<std::string>& args);
Status RunZadavu(Command& c, const std::vector<std::string>& args);
Status RunAsset(Command& c, const std::vector<std::string>& args);
Status RunTask(Command& c, const std::vector<std::string>& args);
Status RunClient(Command& c, const std::vector<std::string>& args);
Status RunOrders(Command& c, const std::vector<std::string>& args);
Status RunExternalWrites(Command& c, const std::vector<std::string>& args);
Status RunApprove(Command& c, const std::vector<std::string>& args);
Status RunUndoExternalWrite(Command& c, const std::vector<std::string>& args);
Status RunBusiness(Command& c, const std::vector<std::string>& args);
Status RunMCP(Command& c, const std::vector<std::string>& args);

}  // namespace zolvex::cli
