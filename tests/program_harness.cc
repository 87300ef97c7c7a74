/*
 * Runs the desktop program as a child process on a data folder in a temporary directory, and turns
 * its HTTP answers and database rows into small values a test can check. Start reads the bridge
 * address and token that Api puts into its requests, so it has to succeed before Api and the Save
 * and Upload methods that go through it. Query and WaitForEnded need only the data folder, so they
 * can also look at what a killed program left behind. The stopping methods drop the process but
 * keep the folder, which lets a later Start carry on with the same data.
 */
#include "program_harness.h"

#include <openssl/sha.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <csignal>
#include <iostream>

#include "base/kernel/files.h"
#include "base/kernel/json.h"
#include "base/testing/media_fixtures.h"
#include "store/database/open.h"

#ifndef ZX_PROGRAM
#error "ZX_PROGRAM names the desktop program under test"
#endif

namespace zolvex::testing {

namespace bj = boost::json;
namespace fs = std::filesystem;

std::string Sha256Hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    // High four bits first: byte 175 gives 175 >> 4 = 10, "a", then 175 & 15 = 15, "f".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string SmallVideoClip(const std::filesystem::path& file) {
  // The fixture maker answers with an empty string on success, so any text here means failure.
  if (!MakeVideoFixture(file.string(), 0.5, 64, 48, 10, "libx264", false).empty()) return {};
  auto bytes = ReadFile(file);
  return bytes ? *bytes : std::string();
}

// Task "t1" with index 0 hashes "materialize:t1:0", giving "generation_" and 64 hex digits. The
// same pair gives the same id each time, so a test can name an asset before it exists.
std::string DeliveredAssetId(std::string_view task, int index) {
  return "generation_" +
         Sha256Hex("materialize:" + std::string(task) + ":" + std::to_string(index));
}

ProgramHarness::ProgramHarness() {
  for (const char* d : {"home", "run", "W"}) fs::create_directories(tmp_ / d);
  ::chmod((tmp_ / "run").c_str(), 0700);
  ::setenv("HOME", (tmp_ / "home").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (tmp_ / "run").c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
}

// Ends the program while tmp_, which holds its data folder, still exists.
ProgramHarness::~ProgramHarness() { Stop(); }

bool ProgramHarness::Start(const std::string& fail_points) {
  std::vector<std::string> env = program_env_;
  if (!fail_points.empty()) env.push_back("ZOLVEX_FAIL_POINT=" + fail_points);
  // The new process is created before the pointer lets go of an old one, so stop a running program
  // first or two would share the data folder.
  program_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{
          program_path_.empty() ? BuiltProgram().string() : program_path_.string(),
          "--harness-runtime", "--data-dir", data_dir().string()},
      std::move(env));
  auto config = ParseJsonObject(program_->Line());
  if (!config) return false;
  bridge_ = std::string((*config)["bridgeURL"].as_string());
  token_ = std::string((*config)["bridgeToken"].as_string());
  return true;
}

fs::path ProgramHarness::BuiltProgram() { return ZX_PROGRAM; }

void ProgramHarness::SetProgramEnvironment(const std::string& name, const std::string& value) {
  // The "=" belongs to the match: setting "A" replaces "A=1" but leaves "AB=1" alone.
  const std::string prefix = name + "=";
  std::erase_if(program_env_, [&](const std::string& e) { return e.starts_with(prefix); });
  program_env_.push_back(prefix + value);
}

void ProgramHarness::Stop() { program_.reset(); }

// Input closes before the wait because that is what asks the program to exit. No value from the
// wait means the limit passed; 0 means it ended without a signal.
bool ProgramHarness::StopWithin(std::chrono::seconds limit) {
  if (!program_) return false;
  program_->CloseInput();
  const std::optional<int> signal = program_->WaitForEnd(limit);
  if (!signal) program_->Kill();
  program_.reset();
  return signal && *signal == 0;
}

int ProgramHarness::pid() const { return program_ ? program_->pid() : -1; }

void ProgramHarness::Kill() {
  if (program_) program_->Kill();
  program_.reset();
}

// Leaves the input open, since the program must reach the fail point by itself. A normal exit,
// another signal or a timeout all give false.
bool ProgramHarness::EndsAtFailPoint(std::chrono::seconds limit) {
  if (!program_) return false;
  const std::optional<int> signal = program_->WaitForEnd(limit);
  const bool killed = signal && *signal == SIGKILL;
  program_.reset();
  return killed;
}

CurlAnswer ProgramHarness::Api(const std::string& method, const std::string& path,
                               const std::string& body) {
  std::vector<std::string> args = {"-X", method, "-H", "X-Zolvex-Harness-Token: " + token_};
  // The body travels through a file so that upload bytes, zero bytes included, arrive unchanged.
  // Each call overwrites the same file, so calls must not overlap.
  if (!body.empty()) {
    const fs::path file = tmp_ / "body.json";
    if (!WriteFileAtomic(file, body)) return {};
    args.insert(args.end(),
                {"-H", "Content-Type: application/json", "--data-binary", "@" + file.string()});
  }
  auto a = Curl(bridge_ + "/api" + path, args);
  return a ? *a : CurlAnswer{};
}

bj::object ProgramHarness::Data(const CurlAnswer& a) {
  auto parsed = ParseJsonObject(a.body);
  // Indexing a missing member yields null, so an answer without "data" also ends as an empty
  // object.
  if (!parsed || !(*parsed)["data"].is_object()) return {};
  return (*parsed)["data"].as_object();
}

std::string ProgramHarness::Query(const std::string& sql, std::vector<sqldb::Value> args) {
  auto db = database::Open("", "", data_dir(), nullptr);
  if (!db) return "";
  auto v = (*db)->QueryValue(sql, args);
  return v && *v ? (*v)->AsText() : std::string();
}

bool ProgramHarness::SaveChannel(const std::string& id, const std::string& base_url,
                                 const std::string& key) {
  auto config = Api("GET", "/workspace/model-config");
  if (config.status != 200) return false;
  // The save has to name the revision it builds on, hence the read just before it.
  const int64_t revision = Data(config)["revision"].to_number<int64_t>();
  bj::object channel{
      {"id", id}, {"name", id}, {"baseUrl", base_url}, {"apiKey", key}, {"apiFormat", "openai"}};
  bj::object body{{"expectedRevision", revision},
                  {"config", bj::object{{"channels", bj::array{channel}}}}};
  return Api("PUT", "/workspace/model-config", bj::serialize(body)).status == 200;
}

bool ProgramHarness::SaveCanvas(const std::string& id, int64_t revision,
                                const std::string& nodes_json) {
  // The parts are joined without escaping: `id` must be plain in both JSON and a URL, and
  // `nodes_json` must already be a valid array such as [].
  const std::string body = R"({"project":{"id":")" + id + R"(","revision":)" +
                           std::to_string(revision) + R"(,"title":"镜头","nodes":)" + nodes_json +
                           R"(,"connections":[]}})";
  return Api("PUT", "/zadavu-projects/" + id, body).status == 200;
}

std::string ProgramHarness::UploadVideo(const std::filesystem::path& file) {
  return UploadResource(file, "video");
}

std::string ProgramHarness::UploadResource(const std::filesystem::path& file,
                                           const std::string& kind) {
  auto bytes = ReadFile(file);
  if (!bytes) {
    std::cerr << "upload: cannot read " << file << "\n";
    return "";
  }
  auto started = Api("POST", "/resources/uploads",
                     R"({"fileName":")" + file.filename().string() + R"(","kind":")" + kind +
                         R"(","size":)" + std::to_string(bytes->size()) + "}");
  if (started.status != 200) {
    std::cerr << "upload start: " << started.status << " " << started.body << "\n";
    return "";
  }
  // Kept in a named object because `upload` points into it.
  const boost::json::object started_data = Data(started);
  const boost::json::value* upload = started_data.if_contains("uploadId");
  if (upload == nullptr || !upload->is_string()) return "";
  const std::string base = "/resources/uploads/" + std::string(upload->as_string());
  if (auto put = Api("PUT", base + "/chunks/0", *bytes); put.status != 200) {
    std::cerr << "upload chunk: " << put.status << " " << put.body << "\n";
    return "";
  }
  auto done = Api("POST", base + "/complete");
  if (done.status != 200) {
    std::cerr << "upload complete: " << done.status << " " << done.body << "\n";
    return "";
  }
  const boost::json::object done_data = Data(done);
  const boost::json::value* resource = done_data.if_contains("resource");
  if (resource == nullptr || !resource->is_object()) return "";
  const boost::json::value* id = resource->as_object().if_contains("id");
  return id != nullptr && id->is_string() ? std::string(id->as_string()) : "";
}

std::string ProgramHarness::WaitForEnded(const std::string& id, std::chrono::seconds limit) {
  std::string status;
  Within(limit, [&] {
    // Kept outside the lambda so the last status read survives the wait; an empty read just polls
    // again.
    status = Query("SELECT status FROM tasks WHERE id = ?", {id});
    return status == "succeeded" || status == "failed" || status == "cancelled";
  });
  // Checked again because after a timeout the status may still be one such as "running".
  return status == "succeeded" || status == "failed" || status == "cancelled" ? status : "";
}

}  // namespace zolvex::testing
