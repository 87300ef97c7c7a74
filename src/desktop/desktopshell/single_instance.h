// One running desktop window per data folder. The first window listens on
// a socket in the private run folder named from the folder's instance id;
// a later start on the same folder sends its arguments and working folder
// there and ends with exit code 0, and the running window comes to the
// front. Both ends check that the peer is this user (SO_PEERCRED).
//
// SingleInstance: SetRevealWindow from any thread; the reveal runs on the
// socket's accept thread, so the window layer hands it to its own thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/env.h"
#include "base/kernel/error.h"

namespace zolvex::desktopshell {

class ControlSocket;

inline constexpr char kSkillLinkPrefix[] = "zolvex:";

// "zolvex-" and the lower-case hex SHA-256 of the lexically cleaned path
// (no case folding: two folders that differ in case are two instances).
std::string SkillInstanceID(std::string_view data_dir);
// "<run folder>/si-<32 hex>.sock", hashed from the instance id.
Result<std::string> SingleInstanceEndpoint(const EnvLookup& env, std::string_view data_dir);

struct SecondInstance {
  std::vector<std::string> args;
  std::string working_dir;
};
std::string SecondInstanceJson(const SecondInstance& s);
Result<SecondInstance> ParseSecondInstance(std::string_view text);
// The arguments that begin with the skill-link prefix, in order.
std::vector<std::string> SkillLinkArguments(const std::vector<std::string>& args);

// True when a running window of the folder took the start; false when
// none answers (this process should become the window).
Result<bool> HandOffToRunningInstance(const EnvLookup& env, std::string_view data_dir,
                                      const SecondInstance& start);

class SingleInstance {
 public:
  using Reveal = std::function<void()>;
  using Received = std::function<void(const SecondInstance&)>;
  // Listens for later starts; `received` (may be empty) sees each start
  // before the window is revealed. Fails with EADDRINUSE when another
  // process of the folder answers.
  static Result<std::unique_ptr<SingleInstance>> Listen(const EnvLookup& env,
                                                        std::string_view data_dir,
                                                        Received received = {});
  ~SingleInstance();

  // Set by the window layer while its window exists; empty clears it.
  void SetRevealWindow(Reveal reveal);

 private:
  SingleInstance() = default;
  void Take(const SecondInstance& start);

  Received received_;
  std::mutex mu_;
  Reveal reveal_;
  std::unique_ptr<ControlSocket> socket_;
};

}  // namespace zolvex::desktopshell
