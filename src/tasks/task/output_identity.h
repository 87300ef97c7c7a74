// The identities a task's outputs are stored and bound under. Every one is
// a pure function of the task id and the output index (and a node or
// message id for binds), so a delivery or a bind repeated after a crash, a
// retry or a restart names the same asset, version, representation, result
// row and effect row as the first attempt, and the stores' unique keys turn
// the repetition into a no-op. Changing any of these strings would orphan
// every output already stored.
//
// Ids are trimmed of surrounding white space before they enter a key; the
// index is written in decimal (a negative one keeps its minus sign).
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace zolvex::task {

// "materialize:" + task + ":" + index.
std::string MaterializeEffectKey(std::string_view task_id, int64_t output_index);
// "attach-node:" + task + ":" + node + ":" + index.
std::string AttachNodeEffectKey(std::string_view task_id, std::string_view node_id,
                                int64_t output_index);
// "attach-message:" + task + ":" + message + ":" + index.
std::string AttachMessageEffectKey(std::string_view task_id, std::string_view message_id,
                                   int64_t output_index);

// The parts joined with ":", hashed with SHA-256; the first 16 bytes of the
// digest as 32 lower-case hexadecimal characters.
std::string StableEntityID(std::initializer_list<std::string_view> parts);

// "generation_" + the whole SHA-256 of the materialize key in hexadecimal
// (75 characters; unlike the 32-character ids below).
std::string MaterializedAssetID(std::string_view task_id, int64_t output_index);
// StableEntityID("generation_output", task, index).
std::string OutputResultID(std::string_view task_id, int64_t output_index);
// StableEntityID("version", task) for output 0, and with the index for
// every other output: the first output's version predates multi-output
// tasks, and its id must stay.
std::string OutputVersionID(std::string_view task_id, int64_t output_index);
// StableEntityID("representation", task, index).
std::string OutputRepresentationID(std::string_view task_id, int64_t output_index);

// SHA-256 of the bytes as 64 lower-case hexadecimal characters.
std::string Sha256Hex(std::string_view bytes);

}  // namespace zolvex::task
