// Environment variables behind a function. Packages that read settings from
// the process environment on every use take an EnvLookup, so a test can hand
// them a fixed set instead of calling setenv (which is unsafe while other
// threads run). A variable that is not set reads as the empty string.
//
// ProcessEnv reads the real environment with getenv; it is safe from any
// thread as long as nobody changes the environment concurrently. FixedEnv
// copies its map and is safe from any thread.
//
// Readers on a hot path (the outbound proxy and target checks, the runtime
// policy) keep what they derived from their settings and derive it again
// only when EnvGeneration() has moved. The program never sets those
// variables itself (it sets only its temporary folders, at start), so the
// process environment holds still; whatever changes what an EnvLookup
// answers for them (a test's map, say) calls NoteEnvChanged after each
// change.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace zolvex {

using EnvLookup = std::function<std::string(std::string_view name)>;

EnvLookup ProcessEnv();
EnvLookup FixedEnv(std::map<std::string, std::string, std::less<>> values);

// Moves on every change announced below; never moves back.
uint64_t EnvGeneration();
void NoteEnvChanged();
}  // namespace zolvex
