#include "util/allocator.h"

#include <malloc.h>

namespace tarnwick {

void keep_photo_buffers() {
  // Allocations below the threshold come from the heap. The trim threshold keeps up to that
  // much free memory at the top of a heap between photos; release_free_memory returns it once
  // the work is over.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
  // One heap for every thread. By default each thread that allocates under contention gets an
  // arena of its own, and what is free at the top of such an arena is handed back only when it
  // exceeds the trim threshold, which it never does (an arena's heap is at most 64 MiB), and
  // never by malloc_trim: each cull, preview and door thread kept its last photo's buffers (or a
  // large request's) resident for good, some 80 MiB more after every job. The one heap's free
  // memory is all returned by release_free_memory. Threads contend for it mostly on large blocks:
  // most small ones come from each thread's own cache.
  mallopt(M_ARENA_MAX, 1);
}

void release_free_memory() { malloc_trim(0); }

}  // namespace tarnwick
