// Digests and path rules of skill packages and market releases, and the
// recognition of private contents that must never leave the machine.
//
// Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace zolvex::skillhub {

// The market's publishing-token prefix, as its tokens carry it.
inline constexpr std::string_view kPublishTokenPrefix = "zvxskh_";

// SHA-256 of the bytes as 64 lower-case hexadecimal characters.
std::string Digest(std::string_view bytes);

// A relative file path in clean slash form, 1 to 512 bytes of UTF-8, whose
// segments are neither hidden, nor "__MACOSX", nor Windows device names, and
// hold no character Windows refuses in a file name.
bool SafeFilePath(std::string_view path);

// A safe path that names no credential, key or environment file and passes
// through no node_modules folder.
bool DataFilePath(std::string_view path);

// The bytes hold a publishing token, the opening line of a PEM private key,
// or both the keys "market" and "deviceCode" of a saved market sign-in.
bool ContainsPrivateData(std::string_view bytes);

}  // namespace zolvex::skillhub
