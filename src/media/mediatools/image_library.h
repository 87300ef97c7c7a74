// libvips is started once for the whole process, the same way for every
// package that decodes images (previews, posters, imported files).
#pragma once

namespace zolvex::mediatools {

// Starts libvips on first call: only the loaders that are safe with hostile
// input, and no operation cache (work here is one-off, and a cached
// operation would keep its pixels). Safe from any thread.
void StartImageLibrary();

}  // namespace zolvex::mediatools
