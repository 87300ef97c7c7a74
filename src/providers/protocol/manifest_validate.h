// The checks a plug-in manifest must pass before it is installed or run:
// ValidateManifest stops at the first broken rule and names it. Also the
// pieces the checks share with request building and media upload (the
// identifier rule, the relative request path test, the public host rule, the
// lexical clean of "/" paths) and the carrying of provider options from a
// legacy alias to the protocol's current id.
//
// Pure functions of their arguments, safe from any thread. Nothing here
// connects: addresses are checked as text, and the sender checks them again
// against its outbound policy.
#pragma once

#include <string>
#include <string_view>

#include "base/kernel/error.h"
#include "providers/protocol/manifest.h"
#include "providers/protocol/types.h"

namespace zolvex::protocol {

// 1 to 96 bytes of lower-case ASCII letters, digits, ".", "-" and "_",
// beginning with a letter or a digit; the text as written, not trimmed.
bool ValidManifestIdentifier(std::string_view id);

// An origin-relative request path: trimmed, it begins with exactly one "/",
// holds no ASCII control byte, and every "%" of its path part is followed by
// two hexadecimal digits. Placeholders and blanks pass.
bool IsRelativePath(std::string_view text);

// Whether the path part of a request path (before any "?" or "#") holds a
// "." or ".." segment, also written with "%2e". Once a server resolves it,
// such a path leaves the place it names (a relay's base path, say).
bool HasDotSegment(std::string_view path);

// A host name (lower case, without port) that names a public domain: not
// empty, not "localhost" or under ".localhost" or ".local", not an address
// literal in any form the system's resolver reads as one ("127.1",
// "0x7f.0.0.1", IPv6), and holding at least one ".".
bool IsPublicDomainHost(std::string_view host);

// The lexical clean of a "/"-separated path: repeated "/" folded, "."
// segments dropped, ".." folded against the segment before it, no trailing
// "/"; "" becomes ".".
std::string CleanSlashPath(std::string_view path);

zolvex::Status ValidateManifest(const Manifest& manifest);
zolvex::Status ValidateManifestOperation(const ManifestOperation& operation);
zolvex::Status ValidateManifestClientPath(std::string_view client);
zolvex::Status ValidateManifestPackageExtensions(const Manifest& manifest);
zolvex::Status ValidateModuleProvider(const ManifestProvider& provider);
zolvex::Status ValidateManifestMediaUpload(std::string_view base_url,
                                           const ManifestMediaUpload& upload);

// The uploaded file's address in an upload endpoint's reply.
zolvex::Result<std::string> ParseMediaUploadResponse(const ManifestMediaUpload& upload,
                                                     std::string_view body);

// The request with the options addressed to `requested_id`, a legacy alias
// of the protocol, merged under the protocol's current id (the current id's
// entries win); otherwise the request unchanged.
GenerationRequest WithRequestedAliasOptions(std::string_view requested_id,
                                            const GenerationRequest& request,
                                            const protocol::Metadata& metadata);

}  // namespace zolvex::protocol
