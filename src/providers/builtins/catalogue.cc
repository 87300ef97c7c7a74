#include "providers/builtins/catalogue.h"

#include <cstdlib>

#include "base/kernel/logger.h"
#include "providers/builtins/adapters.h"

namespace zolvex::builtins {

std::shared_ptr<const protocol::Registry> Builtins() {
  static const std::shared_ptr<const protocol::Registry> registry = [] {
    auto built = protocol::NewRegistry({
        ChatCompletionAdapter(),
        OpenAIResponseAdapter(),
        ClaudeAdapter(),
        OpenAIVideosAdapter(),
        NewAPIChannel1Adapter(),
        NewAPIVideosAdapter(),
        XAIVideosAdapter(),
        ArkVideosAdapter(),
        JimengVideosAdapter(),
        GeminiVeoAdapter(),
        NovitaVideosAdapter(),
        MiniMaxVideosAdapter(),
        AgnesVideoAdapter(),
    });
    if (!built) {
      // The catalogue is fixed at build time; a refused entry is a defect
      // no caller could work around.
      ProcessLogger("builtins").Error("built-in protocol catalogue: " + built.error().Text());
      std::abort();
    }
    return std::shared_ptr<const protocol::Registry>(std::move(*built));
  }();
  return registry;
}

}  // namespace zolvex::builtins
