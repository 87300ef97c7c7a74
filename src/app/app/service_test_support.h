// The application Service over a real workspace database file, a fake clock
// and a process log the test can read; shared by the package's tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/app/application.h"
#include "app/app/builder.h"
#include "app/app/playback_copies.h"
#include "app/app/text_replay.h"
#include "app/app/workspace_diagnostics.h"
#include "app/app/workspace_platform.h"
#include "app/app/workspace_plugins.h"
#include "app/app/workspace_resources.h"
#include "base/kernel/env.h"
#include "base/localcrypto/local_crypto.h"
#include "library/prompts/service.h"
#include "providers/workspace/provider_config.h"
#include "store/repository/core/test_store.h"
#include "tasks/managed/service.h"
#include "tasks/managed/state.h"

namespace zolvex::app::testsupport {

// A 1x1 PNG, as a provider's image reply carries it in base64.
inline constexpr char kPngBase64[] =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg"
    "==";

// Waits (in real time, bounded) until pred holds: for work that another
// thread finishes.
template <class Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 10000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

// Like Eventually, bounded by `seconds` of real time: for a test that acts
// again when the work has not happened yet.
template <class Pred>
bool WithinSeconds(int seconds, Pred pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

class AppServiceTest : public repository::StoreTest {
 protected:
  // What the composition root builds before the application, through the
  // same builder; the fixture keeps one set per service made until the test
  // ends.
  struct Workspace {
    std::unique_ptr<WorkspaceRuntime> runtime;
    Foundation foundation;
    AppServices app;
  };

  // A service over workspace services of its own, built after `tune` by the
  // composition root's builder from the options it leaves; `tune` may fill
  // the runtime's loop slots (o.runtime) before the services fill the rest.
  std::unique_ptr<Application> Make(std::function<void(ServiceOptions&)> tune = {}) {
    auto& w = *workspaces_.emplace_back(std::make_unique<Workspace>());
    w.runtime = std::make_unique<WorkspaceRuntime>(RuntimeOptions{&clock_, TestLog()});
    ServiceOptions o;
    o.runtime = w.runtime.get();
    o.repo = repo_;
    o.data_dir = dir_.path();
    o.mode = "local";
    o.clock = &clock_;
    o.log = TestLog();
    if (tune) tune(o);
    // No official plug-ins beside a test program: an empty official folder.
    // The loop tests count the sleepers of the six loops alone on the fake
    // clock; the plug-in update job has tests of its own.
    std::filesystem::create_directories(dir_.path() / "official-plugins");
    BuildFoundation(
        w.foundation, o,
        FoundationPlugins{
            .places = plugins::ShippedPlaces{[dir = dir_.path() / "official-plugins"]()
                                                 -> Result<std::filesystem::path> { return dir; },
                                             {}},
            .official_updates = false});
    if (o.repo && o.text_replay != nullptr) {
      w.runtime->FillLoop(LoopSlot::kTextReplayCleanup,
                          TextReplayCleanupLoop(o.text_replay, o.log));
    }
    return BuildApplication(w.app, std::move(o));
  }
  // The services below the service Make built last.
  WorkspaceRuntime& runtime() { return *workspaces_.back()->runtime; }
  Foundation& foundation() { return workspaces_.back()->foundation; }
  platform::Service& platform() { return *foundation().platform; }
  WorkspaceResources& resources() { return *foundation().resources; }
  const canvas::Service& canvas() { return *foundation().canvas; }
  PlaybackCopies& playback() { return *foundation().playback; }
  WorkspaceDiagnostics& diagnostics() { return *foundation().diagnostics; }
  WorkspacePlugins& plugins() { return *foundation().plugins; }
  const std::shared_ptr<const prompts::Service>& prompts() { return foundation().prompts; }
  // The services built for the service Make built last.
  AppServices& built() { return workspaces_.back()->app; }
  // For tests whose tasks are written as a run left them: the dispatcher's
  // slot takes a loop that ends at once, so nothing claims them.
  static void WithoutDispatcher(ServiceOptions& o) {
    LoopSpec idle;
    idle.name = "no dispatcher";
    idle.run = [](const Context&, const LoopPassRunner&) {};
    o.runtime->FillLoop(LoopSlot::kTaskDispatcher, std::move(idle));
  }
  // Saves the local model configuration of the test's data folder.
  Status SaveLocalModelConfig(std::string_view config) {
    ZX_ASSIGN_OR_RETURN(workspace::ProviderConfig store,
                        workspace::ProviderConfig::New(dir_.path().string()));
    return store.SaveLocalModelConfig(config);
  }
  // A process log whose lines the test reads back with Lines.
  Logger TestLog() {
    return [this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(log_mu_);
    return lines_;
  }
  // The managed account service of the test's data folder, configured for
  // `origin`. With a key it holds a connection saved there in `status`: the
  // key sealed under the folder's own key, the provider at the origin,
  // account "acct" and token "tok". Without one it has no saved
  // connection. It must outlive the services handed it.
  std::unique_ptr<managed::Service> ManagedAccount(
      const std::string& origin, std::optional<std::string> key = std::nullopt,
      const std::string& status = managed::kStateConnected) {
    if (key) {
      managed::PersistedState st = managed::DefaultState();
      st.authorization_origin = origin;
      st.provider_base_url = origin;
      st.status = status;
      auto sealed = localcrypto::Encrypt(dir_.path(), *key);
      EXPECT_TRUE(sealed) << sealed.error().Text();
      st.encrypted_api_key = sealed ? *sealed : "";
      st.account = managed::Account{"acct", "lin", "Lin", ""};
      st.token_id = "tok";
      st.acked = true;
      Status saved = managed::SaveState(dir_.path(), st, clock_.Now());
      EXPECT_TRUE(saved) << saved.error().Text();
    } else {
      std::filesystem::remove(dir_.path() / managed::kConnectionFileName);
    }
    managed::Settings s;
    s.data_dir = dir_.path();
    s.origin = origin;
    s.clock = &clock_;
    s.hostname = "test-host";
    s.env = FixedEnv({});
    s.open_url = [](std::string_view) { return Fail("no browser in tests"); };
    s.catalog_sync_interval = Duration(-1);
    auto opened = managed::Service::New(std::move(s));
    EXPECT_TRUE(opened) << opened.error().Text();
    return opened ? std::move(*opened) : nullptr;
  }

  std::mutex log_mu_;
  std::vector<std::string> lines_;
  // One per service made; each outlives its service.
  std::vector<std::unique_ptr<Workspace>> workspaces_;
};

}  // namespace zolvex::app::testsupport
