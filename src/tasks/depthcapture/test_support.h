// Test support of depth capture: a stand-in depth runtime (a shell program
// in place of the runtime's interpreter that answers the worker and probe
// command lines, making its preview with the real ffmpeg), zipped and
// listed in a manifest signed at test time on a loopback TLS fake; a media
// port over files of the test and a tasks port that records every call.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/kernel/files.h"
#include "base/testing/media_fixtures.h"
#include "base/ziparchive/raw_zip_test_support.h"
#include "tasks/depthcapture/service.h"
#include "tasks/depthruntime/test_support.h"

namespace zolvex::depthcapture {

// The stand-in interpreter. Its behaviour is read from the file
// "behaviour" in its runtime folder (two folders above it): "cuda42" and
// "cpu42" make the worker exit 42 on that device, "probe42" and "probe1"
// make the probe exit so, "hang" keeps the worker running, "nopreview"
// writes no preview, "longline" writes a line of 70,000 bytes first. Each
// worker run appends its device to "calls.log" beside the runtime folder
// and writes its process id to "worker.pid".
inline constexpr char kStandInPython[] = R"SH(#!/bin/sh
root=$(cd "$(dirname "$0")/../.." && pwd)
mode=""
[ -f "$root/behaviour" ] && mode=$(cat "$root/behaviour")
has() { case "$mode" in *"$1"*) return 0;; esac; return 1; }
if [ "$1" = "-m" ] && [ "$2" = "depth_capture.probe" ]; then
  echo "probe on $4"
  if has probe42; then echo "probe: no kernel image" >&2; exit 42; fi
  if has probe1; then echo "probe: broken install" >&2; exit 1; fi
  exit 0
fi
if [ "$1" = "-m" ] && [ "$2" = "depth_capture" ]; then
  input=$3
  shift 3
  out=""
  device=""
  while [ $# -gt 0 ]; do
    case "$1" in
      --output-dir) out=$2; shift ;;
      --device) device=$2; shift ;;
    esac
    shift
  done
  echo "$device" >> "$root/../calls.log"
  echo $$ > "$root/worker.pid"
  if has longline; then head -c 70000 /dev/zero | tr '\0' 'x'; echo; fi
  if has hang; then echo "[2/3] analysing"; while :; do sleep 1; done; fi
  if [ "$device" = cuda ] && has cuda42; then echo "CUDA error: out of memory" >&2; exit 42; fi
  if [ "$device" = cpu ] && has cpu42; then echo "worker: cpu run broke" >&2; exit 42; fi
  echo "[2/3] analysing"
  echo "[3/3] writing"
  has nopreview && exit 0
  name=$(basename "$input" .mp4)
  ffmpeg -nostdin -y -loglevel error -i "$input" -vf "format=gray,fps=24" -an \
    -c:v libx264 -pix_fmt yuv420p "$out/${name}_depth_preview.mp4" || exit 3
  exit 0
fi
echo "unknown call: $*" >&2
exit 2
)SH";

// Gives the six archive members: four folders and two files. python3 must sit exactly two folders
// below the root, because the script climbs two folders from its own location to find the
// behaviour file.
inline std::vector<ziparchive::RawMember> StandInRuntimeMembers() {
  using ziparchive::RawMember;
  // The octal modes carry the file type as well: 040000 marks a directory, 0100000 a regular file,
  // and 0755 sets the execute bits that python3 needs.
  return {RawMember(".python/").Mode(040755),
          RawMember(".python/bin/").Mode(040755),
          RawMember(".python/bin/python3", kStandInPython).Mode(0100755),
          RawMember("worker/").Mode(040755),
          RawMember("worker/depth_capture/").Mode(040755),
          RawMember("worker/depth_capture/__init__.py", "# stand-in\n")};
}

// The stream is a temporary that closes at the end of the statement, so a reader sees the full
// text once this returns. The parent folder must exist.
inline void WriteText(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}
// A file that cannot be read counts as empty, which lets a test poll for worker.pid before the
// worker has written it.
inline std::string ReadText(const std::filesystem::path& p) {
  auto r = ReadFile(p);
  return r ? *r : std::string();
}

// The manifest and files of the stand-in runtime on a loopback TLS fake.
class RuntimeHost {
 public:
  // Serve comes first because the manifest needs the server's URLs. The handlers capture this, and
  // env_ points at net_ and hosts_, so the host must stay in place and outlive the services that
  // use it.
  explicit RuntimeHost(const std::filesystem::path& dir) : net_(dir) {
    EXPECT_TRUE(net_.Serve(server_));
    auto members = StandInRuntimeMembers();
    archive_ = ziparchive::RawZip(members);
    int64_t expanded = 0;
    // Folder members are given no data and add nothing to the expanded size, though they do count
    // in the files field, which is 6.
    for (const auto& m : members) expanded += static_cast<int64_t>(m.data.size());
    model_ = depthruntime::TestBytes(300000, 5);
    server_.Handle("/runtime.zip", [this](const testing::FakeRequest&) {
      return testing::FakeResponse::Text(200, archive_);
    });
    server_.Handle("/model.pth", [this](const testing::FakeRequest& r) { return Model(r); });
    // Both variants point at the same zip, so cuda and cpu differ just by install folder. Sizes
    // and hashes come from the actual bytes, so editing the script needs no change here.
    auto runtime = [&] {
      return R"({"urls":[")" + server_.URL("/runtime.zip") + R"("],"size":)" +
             std::to_string(archive_.size()) + R"(,"sha256":")" +
             depthruntime::HexSha256(archive_) + R"(","files":)" + std::to_string(members.size()) +
             R"(,"expandedSize":)" + std::to_string(expanded) + "}";
    };
    std::string json = R"({"version":2,"runtimes":{"linux-amd64/cpu":)" + runtime() +
                       R"(,"linux-amd64/cuda":)" + runtime() + R"(},"model":{"urls":[")" +
                       server_.URL("/model.pth") + R"("],"size":)" + std::to_string(model_.size()) +
                       R"(,"sha256":")" + depthruntime::HexSha256(model_) + "\"}}";
    // Signed by the publisher whose public key KeyBase64 returns; HostConfig passes that key to
    // the service.
    envelope_ = pub_.Envelope(json);
    server_.Handle("/manifest.json", [this](const testing::FakeRequest&) {
      return testing::FakeResponse::Text(200, envelope_);
    });
    env_.net = &net_.net();
    env_.hosts = &hosts_;
    // Reports 2 to the power 40 bytes, or 1 TiB, whatever the disk of the test machine has left.
    env_.free_bytes = [](const std::string&) -> zolvex::Result<uint64_t> {
      return uint64_t{1} << 40;
    };
  }

  // The first model request sends half the file and then holds the
  // connection until Release.
  void HoldModel() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  // released_ is never reset: after this call a later held request also ends as soon as it has
  // sent its half.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  size_t Count(std::string_view path) const {
    size_t n = 0;
    for (const auto& r : server_.Requests()) n += r.path == path;
    return n;
  }
  std::vector<testing::FakeRequest> Requests() const { return server_.Requests(); }
  std::string ManifestURL() const { return server_.URL("/manifest.json"); }
  std::string KeyBase64() const { return pub_.PublicKeyBase64(); }
  const depthruntime::Env& env() const { return env_; }
  int64_t model_size() const { return static_cast<int64_t>(model_.size()); }

 private:
  testing::FakeResponse Model(const testing::FakeRequest& r) {
    const std::string range = r.Header("Range");
    if (!range.empty()) {
      // For bytes=150000- the text after the equals sign is parsed up to the dash, giving 150000.
      // With a model of 300,000 bytes the Content-Range below reads bytes 150000-299999/300000.
      int64_t from = std::stoll(range.substr(range.find('=') + 1));
      testing::FakeResponse resp = testing::FakeResponse::Text(206, model_.substr(from));
      resp.headers.push_back({"Content-Range", "bytes " + std::to_string(from) + "-" +
                                                   std::to_string(model_.size() - 1) + "/" +
                                                   std::to_string(model_.size())});
      return resp;
    }
    bool hold;
    {
      // Reads and clears the flag under one lock, so a HoldModel call holds a single plain request
      // even when several arrive together. Range requests have returned earlier and leave the flag
      // as it is.
      std::lock_guard lock(mu_);
      hold = hold_;
      hold_ = false;
    }
    if (!hold) return testing::FakeResponse::Text(200, model_);
    testing::FakeResponse resp;
    // Announces the full length although the stream stops at half, so the client can tell that the
    // body was cut short.
    resp.content_length = static_cast<int64_t>(model_.size());
    resp.stream = [this](testing::ResponseWriter& w) {
      if (!w.Write(std::string_view(model_).substr(0, model_.size() / 2))) return;
      for (;;) {
        {
          std::lock_guard lock(mu_);
          if (released_) return;
        }
        // Lets the stream end when a stop is requested, even if Release was never called.
        if (w.stop_token().stop_requested()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    };
    return resp;
  }

  testing::FakeHttpServer server_;
  depthruntime::TestNetwork net_;
  desktopupdate::TestPublisher pub_;
  depthruntime::OfficialHosts hosts_;
  depthruntime::Env env_;
  std::string archive_, model_, envelope_;
  // Guards hold_ and released_. The served texts are filled in the constructor and just read
  // afterwards.
  mutable std::mutex mu_;
  bool hold_ = false;
  bool released_ = false;
};

// A linux/amd64 service over the host's manifest and network; `gpu` is
// what the GPU check reports.
inline Config HostConfig(const RuntimeHost& host, const std::filesystem::path& data_dir,
                         const bool* gpu) {
  Config c;
  c.data_dir = data_dir.string();
  c.windows_key = host.KeyBase64();
  c.goos = "linux";
  c.goarch = "amd64";
  // Captures the pointer, not the value, so a test can flip its flag after building the config.
  // The flag must outlive the service.
  c.nvidia = [gpu](const Context&) { return *gpu; };
  // Answers one name with the manifest address and every other with an empty string, so variables
  // of the real environment are not seen through it.
  c.getenv = [url = host.ManifestURL()](std::string_view name) -> std::string {
    return name == "ZOLVEX_DEPTH_MANIFEST_URL" ? url : "";
  };
  c.install_env = host.env();
  return c;
}

// Every call of the tasks port.
class RecordingTasks final : public Tasks {
 public:
  struct Step {
    std::string stage;
    int percent;
  };
  // The three port calls and Reached lock mu_, as a test may poll from its own thread while the
  // run reports from another. Tests read the vectors directly once the run has returned.
  Status Complete(const model::Task&, const Result& r) override {
    std::lock_guard lock(mu_);
    completed.push_back(r);
    return Ok();
  }
  Status Fail(const model::Task&, std::string_view stage, std::string_view message) override {
    std::lock_guard lock(mu_);
    failed.push_back({std::string(stage), std::string(message)});
    return Ok();
  }
  Status Progress(const model::Task&, std::string_view stage, int percent) override {
    std::lock_guard lock(mu_);
    steps.push_back({std::string(stage), percent});
    return Ok();
  }
  bool Reached(std::string_view stage) {
    std::lock_guard lock(mu_);
    for (const auto& s : steps) {
      if (s.stage == stage) return true;
    }
    return false;
  }
  std::mutex mu_;
  std::vector<Step> steps;
  std::vector<std::pair<std::string, std::string>> failed;
  std::vector<Result> completed;
};

// Sources are files of the test; saves are copied into a folder, once per
// upload key.
class FileMedia final : public Media {
 public:
  explicit FileMedia(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
  }
  void Add(const std::string& id, const std::string& path, std::string mime, int64_t duration) {
    model::Resource r;
    r.id = id;
    r.mime_type = std::move(mime);
    r.duration_ms = duration;
    // An existing id is overwritten, which lets a test change the type or duration of the same
    // source.
    sources_[id] = {r, path};
  }
  zolvex::Result<OpenedSource> Open(std::string_view, std::string_view id) override {
    auto it = sources_.find(std::string(id));
    if (it == sources_.end()) return Fail("not found");
    class FileSource final : public SourceBody {
     public:
      explicit FileSource(const std::string& p) : in_(p, std::ios::binary) {}
      zolvex::Result<size_t> Read(std::span<char> out) override {
        // A short read at the end still reports its bytes through gcount, and the next call
        // reports 0, which CopyInto takes as the end. With its 65,536 byte buffer a 100,000 byte
        // file gives 65,536, 34,464 and 0.
        in_.read(out.data(), static_cast<std::streamsize>(out.size()));
        return static_cast<size_t>(in_.gcount());
      }

     private:
      std::ifstream in_;
    };
    OpenedSource o;
    o.resource = it->second.first;
    o.body = std::make_unique<FileSource>(it->second.second);
    return o;
  }
  zolvex::Result<model::Resource> SaveVideo(std::string_view, std::string_view file_name,
                                            int64_t size, int width, int height,
                                            int64_t duration_ms, int fd,
                                            std::string_view key) override {
    std::lock_guard lock(mu_);
    // A known key returns the stored resource without reading fd or adding to names, so a repeated
    // task leaves a single file.
    if (auto it = saved_.find(std::string(key)); it != saved_.end()) return it->second;
    std::string data;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
    model::Resource r;
    // Entries are never removed, so the count plus one is a new id: R-1, then R-2.
    r.id = "R-" + std::to_string(saved_.size() + 1);
    names.push_back(std::string(file_name));
    r.size = static_cast<int64_t>(data.size());
    r.width = width;
    r.height = height;
    r.duration_ms = duration_ms;
    // Compares the size the task took from fstat with the bytes that came through the descriptor.
    EXPECT_EQ(size, r.size);
    WriteText(dir_ / (r.id + ".mp4"), data);
    saved_[std::string(key)] = r;
    return r;
  }
  std::vector<std::string> names;
  std::filesystem::path SavedPath(const std::string& id) const { return dir_ / (id + ".mp4"); }
  size_t SavedCount() {
    std::lock_guard lock(mu_);
    return saved_.size();
  }

 private:
  std::filesystem::path dir_;
  std::map<std::string, std::pair<model::Resource, std::string>> sources_;
  std::mutex mu_;
  std::map<std::string, model::Resource> saved_;
};

}  // namespace zolvex::depthcapture
