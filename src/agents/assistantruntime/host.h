// The agent host: one Node child per workspace that runs the built-in
// assistant, started on a private endpoint with a fresh instance nonce,
// trusted only once it proves it is the instance started, reached through
// the endpoint client, and started, restarted and stopped in order.
//
// The endpoint is a Unix socket in the private run folder; its server must
// be this user and the child's own process before the host token is sent.
// Without a socket the program binds 127.0.0.1:0 itself and hands the
// listening descriptor to the child, so the port is never free to grab.
// The child ends when its standard input ends; a stop closes that pipe,
// kills the child's process group and reaps it.
//
// Threading: every method may be called from any thread. One lifecycle
// operation runs at a time under the lifecycle lock; later stops and
// restarts overtake starts still waiting. Lock order: lifecycle lock, start
// control mutex, supervisor mutex; the two mutexes are never held while
// waiting.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/assistant/provider.h"
#include "agents/assistantruntime/config.h"
#include "base/kernel/context.h"
#include "base/kernel/env.h"
#include "base/kernel/error.h"
#include "system/localipc/agent_endpoint.h"

namespace zolvex::assistantruntime {

inline constexpr std::chrono::seconds kDefaultReadyTimeout{20};

// The provider from ZOLVEX_AGENT_BASE_URL, _API_KEY and _MODEL when all
// three are set, else from `resolver`; an empty reason means resolved.
using ProviderResolver = std::function<Result<assistant::Provider>()>;
std::pair<assistant::Provider, std::string> ResolveProvider(const EnvLookup& env,
                                                            const ProviderResolver& resolver);

struct Options {
  std::string data_dir;
  std::function<std::pair<assistant::Provider, std::string>()> resolve_provider;
  std::function<std::string()> host_token;
  std::function<std::string()> owner_token;  // not read by the host
  std::function<std::vector<std::string>()> environ;
  std::function<std::string()> backend_addr;
  std::function<Result<std::string>()> executable;
  std::string goos;                            // blank: "linux"
  std::chrono::milliseconds ready_timeout{0};  // not above 0: 20 s
  // The program's own variables (provider override, endpoint folders);
  // unset: the process environment.
  EnvLookup env;
  // Replaces the transport to the child when set.
  std::optional<localipc::EndpointHTTPTransport> round_tripper;
};

// Requests to the child through one transport, with an overall limit for
// whole answers (none when zero) and none for streamed ones.
class ChildClient {
 public:
  ChildClient(localipc::EndpointHTTPTransport transport, std::chrono::milliseconds timeout)
      : transport_(std::move(transport)), timeout_(timeout) {}
  // The whole answer (the body is cut at request.body_limit).
  Result<localipc::EndpointResponse> Do(const Context& ctx,
                                        const localipc::EndpointRequest& request) const;
  // The answer once its headers are in; its body streams.
  Result<std::unique_ptr<localipc::EndpointStream>> Open(
      const Context& ctx, const localipc::EndpointRequest& request) const;

 private:
  localipc::EndpointHTTPTransport transport_;
  std::chrono::milliseconds timeout_;
};

// The workspace's data folder; the provider through ResolveProvider over
// `workspace_provider`, asked anew at each resolve. Without it the
// environment alone decides.
Options OptionsForWorkspace(std::string data_dir, ProviderResolver workspace_provider);

struct HostHealth {
  bool ok = false;
  bool busy = false;
  std::string model;
  std::string reason;
  std::string instance;
};

struct State {
  bool running = false;
  bool starting = false;
  std::string fingerprint;
  std::chrono::system_clock::time_point launched_at{};
  std::optional<Error> last_error;
  std::string failed_fingerprint;
  std::chrono::system_clock::time_point failed_at{};
  std::string endpoint;
};

// The first 8 bytes of SHA-256(nonce) as 16 hex digits; "" for "".
std::string InstanceProof(std::string_view nonce);
// "http://pipe-<16 hex of the path's digest>.invalid".
std::string PipeSyntheticBaseURL(std::string_view pipe_path);

inline const Error kErrExitedBeforeReady = Error::New("宿主进程在就绪前退出");
inline const Error kErrNotReadyInTime = Error::New("宿主未在时限内就绪");
inline const Error kErrStopTimedOut = Error::New("宿主进程未在超时内退出");

class Supervisor;

class Host {
 public:
  explicit Host(Options options);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  Status Start(std::string_view ops_url, std::string_view desktop_token);
  Status StartContext(const Context& ctx, std::string_view ops_url, std::string_view desktop_token);
  Status Launch(std::string_view ops_url, std::string_view desktop_token,
                const assistant::Provider& provider);
  Status Stop();
  Status StopContext(const Context& ctx);
  Result<bool> Ensure(std::string_view ops_url, std::string_view desktop_token,
                      bool restart_on_change, const assistant::Provider& provider);
  Result<bool> EnsureAsync(std::string_view ops_url, std::string_view desktop_token,
                           const assistant::Provider& provider);
  Status Restart(std::string_view ops_url, std::string_view desktop_token,
                 const assistant::Provider& provider);
  Status RestartAsync(std::string_view ops_url, std::string_view desktop_token,
                      const assistant::Provider& provider);

  State GetState() const;
  bool Running() const;
  pid_t PID() const;
  std::string Endpoint() const;
  void SetOpsPipe(std::string_view path);
  std::pair<assistant::Provider, std::string> ResolveProvider() const;

  // The stored configuration, or the shipped runtime when it names no
  // command; ok is whether a start may use it.
  std::pair<HostConfig, bool> EffectiveConfig() const;
  Status WriteConfig(std::string model, std::string host_command,
                     std::optional<std::vector<std::string>> host_args, std::string updated_at);

  // The identity-checked health of the running, ready child.
  HostHealth Probe(const Context& ctx) const;
  // A request to the ready child with its caller proof;
  // "host_unreachable" while none runs.
  Result<localipc::EndpointRequest> NewChildRequest(std::string_view method, std::string_view path,
                                                    std::string body) const;
  // The transport to the child: each dial asks which child runs now. With
  // a socket the connection goes only to it and its server must be the
  // child; a host started on a socket never falls back to TCP, even while
  // no child runs. Without one, the request's own loopback address. Its
  // connections are kept between requests, so a chat need not dial and
  // check the child again.
  localipc::EndpointHTTPTransport Transport(std::chrono::milliseconds header_timeout) const;
  // Whole answers under an overall limit; streamed answers with a limit
  // for their headers only.
  ChildClient HTTPClient(std::chrono::milliseconds timeout) const;
  ChildClient StreamHTTPClient(std::chrono::milliseconds header_timeout) const;
  // One exchange with the ready child.
  Result<localipc::EndpointResponse> Do(const Context& ctx, std::string_view method,
                                        std::string_view path, std::string body,
                                        std::chrono::milliseconds header_timeout = {}) const;

 private:
  struct Signal;
  enum class AsyncOutcome { kBegun, kClosed, kStopping, kAlreadyStarting };
  struct AsyncLaunch {
    AsyncOutcome outcome;
    uint64_t gen = 0;
    std::shared_ptr<Signal> done;
  };

  std::string HostToken() const;
  std::string Executable() const;
  EnvSources Sources() const;
  uint64_t Generation() const;
  Status LockLifecycle(const Context& ctx);
  void UnlockLifecycle();
  Result<Context> BeginStartLocked(const Context& ctx, uint64_t gen, bool closed_is_stopping);
  void EndStart(uint64_t gen);
  void CancelInFlightStart();
  Status StartOwned(const Context& ctx, std::string_view ops_url, std::string_view desktop_token,
                    const assistant::Provider& provider);
  bool HasCommand() const;
  Result<bool> EnsureStart(uint64_t gen, std::string ops_url, std::string desktop_token,
                           bool restart_on_change, assistant::Provider provider);
  Status RestartWithGen(uint64_t gen, std::string ops_url, std::string desktop_token,
                        assistant::Provider provider, bool async_mode);
  AsyncLaunch TryBeginAsyncLaunch(bool restart_mode);
  void FinishAsyncLaunch(const std::shared_ptr<Signal>& done);
  void RunAsync(std::function<void()> task);

  Options opts_;
  std::shared_ptr<Supervisor> proc_;
  // Connections to the children kept between requests; filed by socket
  // and process, so a new child never gets an earlier one's.
  std::shared_ptr<localipc::KeptConnections> kept_ = std::make_shared<localipc::KeptConnections>();

  std::mutex lifecycle_mu_;
  std::condition_variable_any lifecycle_cv_;
  bool lifecycle_held_ = false;

  mutable std::mutex start_control_mu_;
  uint64_t start_gen_ = 0;
  std::optional<Context> active_start_;
  bool closed_ = false;
  int stopping_count_ = 0;
  std::shared_ptr<Signal> async_done_;

  mutable std::shared_mutex ops_pipe_mu_;
  std::string ops_pipe_;

  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  int tasks_ = 0;
};

}  // namespace zolvex::assistantruntime
