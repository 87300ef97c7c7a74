// The built zolvex program run as a child against a fake workspace: a
// loopback HTTP server recording what it received, and the test's own
// environment.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/kernel/files.h"
#include "base/testing/fake_http_server.h"
#include "base/testing/temp_dir.h"
#include "gtest/gtest.h"
#include "system/http/router.h"
#include "system/localipc/localipc.h"
#include "system/runtimeinfo/runtimeinfo.h"

extern char** environ;

namespace zolvex::cli {

namespace fs = std::filesystem;
using testing::FakeRequest;
using testing::FakeResponse;

// code is the child's exit status, or -1 when it ended without a normal exit, such as by a signal.
struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

inline std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Call UseFake with Answer, or PlantDescriptor, before Run: the child sees env_ and the data
// directory as they stand when it starts.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = (tmp_ / "data").string();
    fs::create_directories(data_);
    fs::create_directories(tmp_ / "home");
    env_["HOME"] = (tmp_ / "home").string();
    env_["ZOLVEX_DATA_DIR"] = data_;
    env_["XDG_RUNTIME_DIR"] = (tmp_ / "xdg").string();
  }

  // Runs the program with the test's environment, minus every ZOLVEX_
  // variable, plus env_; standard input reads `input` (empty by default).
  Outcome Run(std::vector<std::string> args, const std::string& input = "") {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view kv = *e;
      std::string name(kv.substr(0, kv.find('=')));
      // Names set in env_ are dropped from the inherited list so that the child gets one entry for
      // each, the fixture's.
      if (name.starts_with("ZOLVEX_") || name.starts_with("DIDODO_") || env_.contains(name))
        continue;
      env.emplace_back(kv);
    }
    for (const auto& [k, v] : env_) env.push_back(k + "=" + v);
    fs::path out = tmp_ / "stdout";
    fs::path err = tmp_ / "stderr";
    fs::path in = tmp_ / "stdin";
    // The file is written even for empty input, so a child that reads standard input meets end of
    // file instead of the test's own input.
    std::ofstream(in, std::ios::binary | std::ios::trunc) << input;
    pid_t pid = ::fork();
    if (pid == 0) {
      int i = ::open(in.c_str(), O_RDONLY);
      ::dup2(i, 0);
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(o, 1);
      ::dup2(e, 2);
      // argv and envp hold pointers into args and env, so both must outlive execve, and each list
      // ends with a null pointer. A failed execve leaves through _exit(127), which keeps the child
      // from running the test program's exit handlers.
      std::vector<char*> argv{const_cast<char*>(ZX_ZOLVEX_PROGRAM)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (auto& kv : env) envp.push_back(kv.data());
      envp.push_back(nullptr);
      ::execve(ZX_ZOLVEX_PROGRAM, argv.data(), envp.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    Outcome r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = Slurp(out);
    r.err = Slurp(err);
    return r;
  }

  void UseFake() { env_["ZOLVEX_BASE_URL"] = fake_.URL("/api/"); }
  void Answer(std::string path, FakeResponse response) {
    // UseFake points the child at /api/, so Answer("/ops", r) serves /api/ops. The handler keeps
    // its own copy of the response because it runs after this call returns.
    fake_.Handle("/api" + path, [response](const FakeRequest&) { return response; });
  }
  static FakeResponse Data(std::string json) {
    // Data("[]") gives {"code":0,"data":[],"msg":"ok"}; json is pasted in as it stands, without
    // quoting.
    return FakeResponse::Text(200, R"({"code":0,"data":)" + json + R"(,"msg":"ok"})");
  }
  void PlantDescriptor(const std::string& base, const std::string& pipe) {
    auto env = FixedEnv({{"HOME", env_["HOME"]}});
    ASSERT_TRUE(runtimeinfo::Write(env, data_, base, pipe, "1.0"));
  }

  testing::TempDir tmp_;
  std::string data_;
  std::map<std::string, std::string> env_;
  testing::FakeHttpServer fake_;
};

}  // namespace zolvex::cli
