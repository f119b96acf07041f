// An xz file of several blocks decoded on liblzma's own threads where the
// thread budget says that pays (budget/parallel_policy.h, the one policy
// every format follows), with the same bytes, the same faults and the same
// output before them as its decoder of one thread gives.
//
// Its index lists its blocks, so the file is known to split from its
// start: where the CPUs allow, liblzma's threaded decoder starts at its
// first byte.  Otherwise it is decoded in order at first, measured by the
// policy; liblzma cannot take over a stream in the middle, so when threads
// pay later, its threaded decoder starts at the file's first byte and the
// output already given is decoded again and dropped; where the policy
// takes the threads back, the decoder of one thread does the same.
// Blocks whose headers do not carry their sizes (xz -T1) liblzma decodes
// on one thread itself.
//
// liblzma's threads start only with its threaded decoder, which is ended
// (its threads joined) as soon as the data ends.  A forked child has none
// of them: there a threaded decoder made by the parent is left untouched,
// and the file is decoded anew on one thread from its start, the output
// already given dropped.  The file is read with pread, at offsets of the
// reader's own, so that no descriptor shared with a parent moves.
#ifndef DISC_FORMATS_XZ_THREADS_H
#define DISC_FORMATS_XZ_THREADS_H

#include <sys/types.h>

#include <cstdint>
#include <memory>

#include "budget/parallel_policy.h"
#include "formats/decoding_reader.h"
#include "io/reader.h"

namespace disc {

// liblzma's threaded xz decoder on `threads`, its buffers within `memory`
// bytes in all (0: a quarter of the machine's memory, as the xz tool
// takes); null when it cannot be set up.
std::unique_ptr<Decoder> make_xz_threaded_decoder(int threads, uint64_t memory);

// Whether the file open as `fd`, `size` bytes, may pay to decode on
// threads: it begins with an xz stream, and its last stream's index (read
// from the end, with the stream padding after it) lists two blocks or
// more, or other streams stand before that one.  False for a file that is
// damaged where that is read, or cannot be read at any offset (a pipe).
bool xz_blocks_for_threads(int fd, off_t size);

// A reader of the xz file open as `fd` (taken over: closed with the
// reader, or at once when none can be had), `size` bytes, on up to
// `threads` threads where the budget set with set_budget says it pays.
std::unique_ptr<Reader> open_xz_threads_reader(int fd, off_t size, int threads);

// For tests: the pace that xz files follow (null, as at first: measured),
// read as each file is opened; and what the readers did in this process.
void set_xz_pace(const PaceSetting* pace);
struct XzThreadCounts {
  uint64_t threaded = 0;       // times a file went to liblzma's threads
  uint64_t back_in_order = 0;  // ... and came back to one thread
  uint64_t forked = 0;         // threaded decoders left behind by a forked child
};
XzThreadCounts xz_thread_counts();

}  // namespace disc

#endif
