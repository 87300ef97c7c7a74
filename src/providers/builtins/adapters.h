// The constructors of the thirteen compiled-in protocols. Each builds one
// immutable adapter; the catalogue (catalogue.h) calls each once.
#pragma once

#include "providers/protocol/adapter.h"

namespace zolvex::builtins {

// Text protocols: a create request whose reply is the answer.
protocol::AdapterPtr ChatCompletionAdapter();  // "chat-completion"
protocol::AdapterPtr OpenAIResponseAdapter();  // "openai-response"
protocol::AdapterPtr ClaudeAdapter();          // "claude-api"

// Asynchronous video task protocols.
protocol::AdapterPtr OpenAIVideosAdapter();    // "newapi"
protocol::AdapterPtr NewAPIChannel1Adapter();  // "newapi-channel-1"
protocol::AdapterPtr NewAPIVideosAdapter();    // "newapi-channel-2"
protocol::AdapterPtr XAIVideosAdapter();       // "xai-video"
protocol::AdapterPtr ArkVideosAdapter();       // "volcengine-ark-video"
protocol::AdapterPtr JimengVideosAdapter();    // "volcengine-jimeng-video"
protocol::AdapterPtr GeminiVeoAdapter();       // "gemini-veo"
protocol::AdapterPtr NovitaVideosAdapter();    // "novita-video"
protocol::AdapterPtr MiniMaxVideosAdapter();   // "minimax-video"
protocol::AdapterPtr AgnesVideoAdapter();      // "agnes-video"

}  // namespace zolvex::builtins
