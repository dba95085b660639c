// How the process's allocator treats the large buffers of photo work.
#pragma once

namespace tarnwick {

// A culled or previewed photo passes through buffers of 10 to 70 MB (the file, the decoded
// frame, its copies). By default each such buffer is mapped fresh from the kernel and handed
// back when freed, so every photo pays for zeroing and faulting in all of its pages again; on a
// virtual machine that was more than half the cost of decoding a 24-megapixel JPEG. Keeping
// freed buffers of up to 64 MiB in the heap lets the next photo reuse pages that are already
// there. Call once, at the start of main, before any thread starts.
void keep_photo_buffers();

// Hands the heap's free pages back to the system, after a burst of photo work (a job's pass)
// ended or a large request was answered; cannot fail.
void release_free_memory();

}  // namespace tarnwick
