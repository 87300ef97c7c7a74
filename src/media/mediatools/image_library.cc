/*
 * Initialises libvips and then sets its process-wide options, under one flag so concurrent first
 * callers wait.
 */
#include "media/mediatools/image_library.h"

#include <vips/vips.h>

#include <mutex>

namespace zolvex::mediatools {

void StartImageLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    VIPS_INIT("zolvex");
    vips_block_untrusted_set(TRUE);
    vips_cache_set_max(0);
  });
}

}  // namespace zolvex::mediatools
