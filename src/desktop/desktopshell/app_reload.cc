// The window reload handshake: the page may reload itself; the view is
// reloaded natively only when it does not answer in time.
#include <boost/json.hpp>
#include <stop_token>

#include "base/kernel/json.h"
#include "desktop/desktopshell/desktop_app.h"

namespace zolvex::desktopshell {
namespace {

constexpr auto kGracefulReloadWait = std::chrono::milliseconds(1500);

}  // namespace

Status DesktopApp::ReloadWindow(bool safe_mode) {
  auto window_ctx = DialogContext();
  if (!window_ctx) return Fail(window_ctx.error());
  // Also a plain reload: it clears a safe-mode request not read yet.
  if (auto rt = runtime()) rt->RequestSafeMode(safe_mode);

  ShellSeams seams;
  WindowPorts window;
  {
    std::shared_lock lock(mu_);
    seams = o_.seams;
    window = window_;
  }
  const bool attached = window.page_attached && window.page_attached();
  if (!seams.emit_reload_event && !attached) return Ok();
  std::function<void(std::string_view)> send = seams.emit_reload_event;
  if (!send) {
    send = [emit = window.emit](std::string_view payload) {
      if (emit) emit("desktop:request-reload", payload);
    };
  }
  auto subscribe = seams.subscribe_reload_ack;
  if (!subscribe && attached) {
    subscribe = [this](std::function<void()> on_ack) {
      return OnceEvent("desktop:reload-ack", std::move(on_ack));
    };
  }
  std::function<void()> reload = seams.native_reload;
  if (!reload) {
    reload = [this] {
      WindowPorts w = Window();
      if (w.reload && w.page_attached && w.page_attached()) w.reload();
    };
  }
  const Duration wait = seams.graceful_reload_wait > Duration::zero()
                            ? seams.graceful_reload_wait
                            : Duration(kGracefulReloadWait);

  // The acknowledgement ends the wait at once; a second one finds it
  // already ended and never blocks the page's events.
  Context waiting = window_ctx->WithCancel();
  std::function<void()> cancel_ack;
  if (subscribe) cancel_ack = subscribe([waiting] { waiting.Cancel(); });
  boost::json::object payload;
  payload["safeMode"] = safe_mode;
  send(WriteJson(payload));

  RunInBackground(
      [clock = o_.clock, waiting, window = *window_ctx, life = life_, wait, reload, cancel_ack] {
        // The shell going ends the wait as the window closing does.
        std::stop_callback unwatch(life.StopToken(), [waiting] { waiting.Cancel(); });
        const bool timed_out = clock->SleepFor(waiting, wait);
        if (cancel_ack) cancel_ack();
        if (timed_out && !window.Done()) reload();
      });
  return Ok();
}

}  // namespace zolvex::desktopshell
