#include "platform/allocator.h"

#include <malloc.h>

namespace veloran::platform {

void keep_freed_memory() {
  constexpr int mebibyte = 1 << 20;
  // Failures only leave glibc's defaults in place.
  ::mallopt(M_MMAP_THRESHOLD, 32 * mebibyte);
  ::mallopt(M_TRIM_THRESHOLD, 64 * mebibyte);
}

}  // namespace veloran::platform
