// Runners of a test's own: each wraps a callable as the one method of its
// interface, so a test states what its runner does where it uses it.
#pragma once

#include <utility>

#include "providers/generation/runner.h"

namespace zolvex::generation {

template <class F>
class ImageRunnerOf final : public ImageRunner {
 public:
  explicit ImageRunnerOf(F f) : f_(std::move(f)) {}
  Result<JsonMap> RunImage(const Context& ctx, Input& in) const override { return f_(ctx, in); }

 private:
  F f_;
};

template <class F>
class VideoRunnerOf final : public VideoRunner {
 public:
  explicit VideoRunnerOf(F f) : f_(std::move(f)) {}
  Result<JsonMap> RunVideo(const Context& ctx, Input& in) const override { return f_(ctx, in); }

 private:
  F f_;
};

template <class F>
class ManagedImageRunnerOf final : public ManagedImageRunner {
 public:
  explicit ManagedImageRunnerOf(F f) : f_(std::move(f)) {}
  Result<JsonMap> RunManagedImage(const Context& ctx, Input& in) const override {
    return f_(ctx, in);
  }

 private:
  F f_;
};

}  // namespace zolvex::generation
