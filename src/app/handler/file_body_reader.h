// A stored file's body as the conditional file server reads it.
#pragma once

#include <span>

#include "base/kernel/error.h"
#include "library/asset/body.h"
#include "system/http/serve_content.h"

namespace zolvex::handler {

class FileBodyReader final : public http::SeekableReader {
 public:
  explicit FileBodyReader(const asset::FileBody& file) : file_(file) {}
  Result<size_t> ReadAt(std::span<char> out, int64_t offset) override {
    return file_.ReadAt(out, offset);
  }

 private:
  const asset::FileBody& file_;
};

}  // namespace zolvex::handler
