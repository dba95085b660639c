// The log is standard error: every line written to it passes mask_secrets on its way out, so a
// provider's error, a transport failure or a child's output logged anywhere in the app carries
// neither the app's own secrets nor credentials of a known form.
#pragma once

#include <cstdio>

namespace tarnwick {

// A stream that writes to `fd` what is written to it, masked as mask_secrets masks, a line at a
// time: the stream is line-buffered, so a line reaches the mask whole however many calls wrote
// it (a line longer than 64 KiB, and what fflush or fclose hands over, go as they are). The
// descriptor stays open when the stream closes. Writes from several threads are serialised by
// the stream's own lock, as for any FILE. Null when the stream cannot be made.
std::FILE* open_masked_stream(int fd);

// Makes stderr, and std::cerr and std::clog with it, such a stream over descriptor 2. Output
// written to the descriptor directly (a child that inherits it, the sanitizers' reports) is not
// masked. Call once, first thing in main, before any other thread starts; a failure leaves
// standard error as it was.
void mask_standard_error();

}  // namespace tarnwick
