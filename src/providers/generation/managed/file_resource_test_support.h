// Test support: workspace resources that are the files of one folder,
// opened by id, whose bodies are open files (they offer OpenFileBody).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "providers/generation/managed/library_video_preflight.h"
#include "providers/generation/runtime.h"

namespace zolvex::generation {

// A resource body that is an open file of the workspace.
class FileBody final : public platform::PayloadReader, public OpenFileBody {
 public:
  explicit FileBody(int fd) : fd_(fd) {}
  ~FileBody() override { ::close(fd_); }
  zolvex::Result<size_t> Read(char* buf, size_t n) override {
    ssize_t got = ::read(fd_, buf, n);
    if (got < 0) return Fail(Error::Errno("read"));
    return static_cast<size_t>(got);
  }
  int FileDescriptor() const override { return fd_; }

 private:
  int fd_;
};

// Resources are the files of one folder, by id.
class FolderResources final : public ResourcePort {
 public:
  explicit FolderResources(std::filesystem::path dir) : dir_(std::move(dir)) {}
  zolvex::Result<ResourceInfo> Lookup(std::string_view, std::string_view) const override {
    return Fail("not used");
  }
  zolvex::Result<OpenedResource> Open(std::string_view, std::string_view id) const override {
    ++opens;
    const std::filesystem::path path = dir_ / std::string(id);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(Error::Errno("open " + std::string(id)));
    OpenedResource out;
    out.info.id = std::string(id);
    out.body = std::make_unique<FileBody>(fd);
    return out;
  }
  zolvex::Result<std::string> PublicURL(const ResourceInfo&, TimePoint) const override {
    return Fail("not used");
  }
  zolvex::Result<std::string> HTTPSPublicURL(const ResourceInfo&, TimePoint) const override {
    return Fail("not used");
  }
  bool LocalMode() const override { return true; }
  mutable std::atomic<int> opens{0};

 private:
  std::filesystem::path dir_;
};

}  // namespace zolvex::generation
