// The one child of a Host: its start on a private endpoint, the readiness
// wait for the instance started, its exit and its stop. Internal to the
// package; the Host serialises starts against stops.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agents/assistantruntime/config.h"
#include "agents/assistantruntime/host.h"
#include "base/kernel/context.h"
#include "base/kernel/env.h"
#include "base/kernel/error.h"
#include "base/procrun/child.h"

namespace zolvex::assistantruntime {

// A one-shot completion: waiters wake once it fires, later waits return
// at once.
class DoneSignal {
 public:
  void Fire();
  bool Fired() const;
  // Whether it fired within `limit` (or before ctx ended, when given).
  bool WaitFor(std::chrono::nanoseconds limit) const;
  bool WaitContext(const Context& ctx) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool fired_ = false;
};

// port, nonce, listen descriptor text, pipe path -> environment.
using EnvFunction = std::function<std::vector<std::string>(int, const std::string&,
                                                           const std::string&, const std::string&)>;

class Supervisor : public std::enable_shared_from_this<Supervisor> {
 public:
  explicit Supervisor(EnvLookup env) : env_(std::move(env)) {}

  Status StartOwned(const Context& ctx, const std::string& fingerprint,
                    std::chrono::milliseconds ready_timeout, const EnvFunction& env,
                    const std::string& host_token, const HostConfig& config);
  Status StopContext(const Context& ctx);
  void ClearFailure();
  State GetState() const;
  bool Running() const;
  pid_t Pid() const;
  std::pair<std::string, std::string> Identity() const;
  // (pipe path, pipe mode)
  std::pair<std::string, bool> DialTarget() const;
  pid_t PeerPid() const;

 private:
  struct ChildProcess {
    std::unique_ptr<procrun::Child> proc;
    pid_t pid = 0;
    DoneSignal done;
    bool stopping = false;
    bool ready = false;
    bool exited = false;
    std::string wait_err;
  };

  bool RunningLocked() const;
  void FinishChildExit(const std::shared_ptr<ChildProcess>& child, const std::string& exit_text);
  void ClearIdentityLocked();
  Status WaitChildReady(const Context& ctx, const std::string& base_url,
                        const std::string& pipe_path, pid_t pid, const std::string& nonce,
                        std::chrono::milliseconds limit, const std::string& host_token,
                        const ChildProcess& child) const;

  EnvLookup env_;
  mutable std::mutex mu_;
  std::shared_ptr<ChildProcess> active_;
  bool starting_ = false;
  std::string fingerprint_;
  std::chrono::system_clock::time_point launched_at_{};
  std::optional<Error> last_err_;
  std::string failed_fingerprint_;
  std::chrono::system_clock::time_point failed_at_{};
  std::string endpoint_;
  std::string pipe_path_;
  bool pipe_mode_ = false;
  std::string nonce_;
};

// The identity-checked health at base_url (through the socket when given).
HostHealth ProbeOwned(const Context& ctx, const std::string& base_url, const std::string& pipe_path,
                      pid_t peer_pid, const std::string& nonce, const std::string& host_token);
Error UnexpectedHostExitError(const std::string& exit_text);

}  // namespace zolvex::assistantruntime
