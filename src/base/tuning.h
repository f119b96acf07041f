// Every threshold, size, margin and limit of the readers and the threads,
// each with its reason.  Tests make some of them small through the
// settings in gzip/parallel/parallel_inflate.h, never by changing these.
#ifndef DISC_BASE_TUNING_H
#define DISC_BASE_TUNING_H

#include <cstddef>
#include <cstdint>

namespace disc {

// Deflate.
constexpr size_t kWindowSize = 32768;  // deflate's window: how far back a copy may reach

// Threads.
constexpr int kMaxThreads = 64;        // DISC_THREADS at most: more only cost memory
constexpr int kDefaultThreads = 8;     // unset: past 8 the gain per thread is small on shared machines
// Each chunk of a member is decoded more than once (found, then its
// window bytes put in): on fewer threads, decoding in parallel is no
// faster than in order; entries ahead are held to the same.
constexpr int kMinParallelThreads = 3;
// The host must be this much faster (%) than one decoder for threads to
// start: nearer the line they gain little for the CPU time they cost
// (about twice one decoder's per byte).  Going on, half as much, so that
// a pace near the line does not start and stop them again and again.
constexpr uint64_t kHostMargin = 50;
// The input is the bottleneck while the reads of the compressed file take
// more than this share (%) of the time decoding in order takes: the bytes
// then come slower than one decoder takes them (a cold file on slow
// storage), and threads would only read more requests, smaller.
constexpr uint64_t kInputBoundShare = 15;
// ... measured over this many bytes of the file read in order: long enough
// to see past the kernel's read-ahead and a device's first burst.  A
// member whose bytes are not in the page cache waits for the first.
constexpr uint64_t kInputWindow = 32 << 20;
constexpr double kCpuLookInterval = 0.03;  // seconds between two looks at the CPU times
// The threads' memory at most this share (%) of what the system has
// available: the rest is the host's, whose sort needs it most.
constexpr uint64_t kMemoryShare = 50;
// Memory a member decoded on several threads holds per thread: its slot's
// output (what of 2 x 8 MiB it fills) and input, and the slots kept for loans.
constexpr uint64_t kMemoryPerThread = 16 << 20;
// Descriptors left free below the limit for the host, whatever decodes
// ahead: its next data files, its output, its own files.
constexpr long kDescriptorReserve = 32;

}  // namespace disc

#endif
