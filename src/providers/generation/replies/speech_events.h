// The audio of a speech reply sent as an event stream: base64 chunks in
// "speech.audio.delta" events, closed by one "speech.audio.done" event that
// may name a link to the finished audio instead.
//
// The whole body is parsed after it was received; the reader keeps no
// state between calls.
#pragma once

#include <string_view>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "providers/generation/transport/transport.h"

namespace zolvex::generation {

// The audio bytes and their type ("audio/mpeg" for buffered chunks). A done
// event's public http(s) link, when no chunk arrived, is fetched without
// provider credentials as a download. Every failure is a plain error; the
// chunks received before it are dropped.
zolvex::Result<BinaryReply> ReadSpeechAudioEvents(const Context& ctx, std::string_view body);

}  // namespace zolvex::generation
