#include "util/allocator.h"

#include <malloc.h>

namespace tarnwick {

void keep_photo_buffers() {
  // Allocations below the threshold come from the heap. The trim threshold keeps up to that
  // much free memory at the top of a heap between photos; release_free_memory returns it once
  // the work is over.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
}

void release_free_memory() { malloc_trim(0); }

}  // namespace tarnwick
