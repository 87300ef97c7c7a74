#include "desktop/desktopshell/single_instance.h"

#include <openssl/evp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>

#include "base/kernel/context.h"
#include "base/kernel/json.h"
#include "base/kernel/random.h"
#include "desktop/desktopshell/control_socket.h"
#include "system/desktopstorage/storage.h"
#include "system/localipc/localipc.h"

namespace zolvex::desktopshell {
namespace {

constexpr size_t kStartMessageLimit = 1 << 20;
constexpr char kTaken[] = "ok";

std::string Sha256Hex(std::string_view text, size_t bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  return HexEncode(
      std::string_view(reinterpret_cast<const char*>(digest), std::min<size_t>(bytes, len)));
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// The folder as the data folder choice makes it canonical: an explicit
// folder is cleaned, the environment's is taken as written, and both
// spellings of one folder must meet at one window.
std::string SkillInstanceID(std::string_view data_dir) {
  return "zolvex-" + Sha256Hex(desktopstorage::CleanPath(data_dir), 32);
}

Result<std::string> SingleInstanceEndpoint(const EnvLookup& env, std::string_view data_dir) {
  ZX_ASSIGN_OR_RETURN(std::string folder, localipc::RunFolder(env));
  return (std::filesystem::path(folder) /
          ("si-" + Sha256Hex(SkillInstanceID(data_dir), 16) + ".sock"))
      .string();
}

std::string SecondInstanceJson(const SecondInstance& s) {
  boost::json::object o;
  boost::json::array args;
  for (const auto& a : s.args) args.emplace_back(a);
  o["args"] = std::move(args);
  o["workingDir"] = s.working_dir;
  return WriteJson(o);
}

Result<SecondInstance> ParseSecondInstance(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  const boost::json::object* o = ec ? nullptr : v.if_object();
  const boost::json::value* args = o ? o->if_contains("args") : nullptr;
  const boost::json::value* dir = o ? o->if_contains("workingDir") : nullptr;
  if (!args || !args->is_array() || !dir || !dir->is_string()) {
    return Fail("second instance message is malformed");
  }
  SecondInstance s;
  for (const auto& a : args->get_array()) {
    if (!a.is_string()) return Fail("second instance message is malformed");
    s.args.emplace_back(a.get_string());
  }
  s.working_dir = std::string(dir->get_string());
  return s;
}

std::vector<std::string> SkillLinkArguments(const std::vector<std::string>& args) {
  std::vector<std::string> links;
  for (const auto& a : args) {
    if (a.size() >= 7 && a.starts_with(kSkillLinkPrefix)) links.push_back(a);
  }
  return links;
}

Result<bool> HandOffToRunningInstance(const EnvLookup& env, std::string_view data_dir,
                                      const SecondInstance& start) {
  ZX_ASSIGN_OR_RETURN(std::string path, SingleInstanceEndpoint(env, data_dir));
  auto conn = localipc::DialContext(
      Context::Background().WithTimeout(std::chrono::milliseconds(500)), path);
  // Nobody answers (no socket, a stale one, a refused connect): this
  // process becomes the window.
  if (!conn) return false;
  ZX_RETURN_IF_ERROR(localipc::VerifyCurrentUserPipeOwner(*conn));
  timeval tv{2, 0};
  ::setsockopt(conn->fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (!SendAll(conn->fd(), SecondInstanceJson(start) + "\n")) {
    return Fail(Error::Errno("second instance send"));
  }
  ZX_ASSIGN_OR_RETURN(std::string answer, ReadControlLine(conn->fd(), 64));
  if (answer != kTaken) return Fail("the running Zolvex window did not take the start");
  return true;
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::Listen(const EnvLookup& env,
                                                               std::string_view data_dir,
                                                               Received received) {
  ZX_ASSIGN_OR_RETURN(std::string path, SingleInstanceEndpoint(env, data_dir));
  std::unique_ptr<SingleInstance> s(new SingleInstance());
  s->received_ = std::move(received);
  SingleInstance* self = s.get();
  ZX_ASSIGN_OR_RETURN(s->socket_, ControlSocket::Listen(path, [self](int fd) {
                        auto line = ReadControlLine(fd, kStartMessageLimit);
                        if (!line) return;
                        auto start = ParseSecondInstance(*line);
                        if (!start) return;
                        // Answer first: the second process may end while the
                        // window comes up.
                        (void)SendAll(fd, std::string(kTaken) + "\n");
                        self->Take(*start);
                      }));
  return s;
}

SingleInstance::~SingleInstance() {
  if (socket_) socket_->Close();
}

void SingleInstance::SetRevealWindow(Reveal reveal) {
  std::lock_guard lock(mu_);
  reveal_ = std::move(reveal);
}

void SingleInstance::Take(const SecondInstance& start) {
  if (received_) received_(start);
  Reveal reveal;
  {
    std::lock_guard lock(mu_);
    reveal = reveal_;
  }
  if (reveal) reveal();
}

}  // namespace zolvex::desktopshell
