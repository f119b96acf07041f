// Every threshold, size, margin and limit of the readers and the threads,
// each with its reason.  Tests make some of them small through the
// settings in gzip/parallel/parallel_inflate.h, never by changing these.
#ifndef DISC_BASE_TUNING_H
#define DISC_BASE_TUNING_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace disc {

// Reading.
constexpr size_t kPlainBufferSize = 131072;  // a plain file's reads: large enough that a read's cost is the copy
constexpr size_t kGzInputSize = 131072;      // the gzip reader's reads from the file, as zlib's gzbuffer
constexpr size_t kOutSize = 2 * kGzInputSize;  // a fill: gzip output decoded at a time, as zlib's gzread
constexpr size_t kChunkSize = 1 << 20;       // the reading ring's chunk: the reader's reads while reading ahead
constexpr int kChunks = 4;                   // chunks in the ring: the host takes one while others fill
constexpr off_t kCacheAhead = 16 << 20;      // how far a plain file is read ahead into the page cache
// Entries decoded ahead.
constexpr int kAheadSlots = 16;              // entries decoded ahead at most
constexpr off_t kAheadLargest = 32 << 20;      // larger files are left to the parallel decoder
constexpr size_t kAheadMaxOutput = 64 << 20;   // an entry that gives more is dropped
constexpr size_t kAheadMemory = 256 << 20;     // memory the decoded entries and their files' copies may hold in all (a
                                               // list of 16 MiB files keeps 8 workers busy)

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
// One decoder's rate, measured in order: a member's first output is left
// out (its pages are new then, as are the reading ring's at first), then
// measured over at least kInOrderMeasured before threads may start.
constexpr uint64_t kInOrderSkip = 1 << 20;
constexpr uint64_t kInOrderMeasured = 2 << 20;
// A decoder at least this slow (ns per MiB of output: xz's and bzip2's
// tens of ms) is measured from its first output, the ring cold or not:
// fresh pages cost a fraction of a ms per MiB, noise beside it; and over
// kInOrderMeasuredNs at least rather than kInOrderMeasured, which would
// keep it in order for a tenth of a second.
constexpr uint64_t kSlowDecoderNsPerMib = 4000000;
constexpr uint64_t kInOrderMeasuredNs = 20000000;
// The threads' rate: measured after kWarmUp of output per thread (about two
// chunks: the threads' first chunks end together), judged over kParallelMeasured;
// their time per byte at most kMustBeFaster % of one decoder's, or the
// member goes on in order.
constexpr uint64_t kWarmUp = 10 << 20;
constexpr uint64_t kParallelMeasured = 16 << 20;
constexpr uint64_t kMustBeFaster = 85;
// Output decoded in order after threads stopped for the first time
// (twice as much after each stop after that), so that a pace near the line
// does not start and stop them again and again.
constexpr uint64_t kFirstHoldOff = 16 << 20;
constexpr double kCpuLookInterval = 0.03;  // seconds between two looks at the CPU times
// The threads' memory at most this share (%) of what the system has
// available: the rest is the host's, whose sort needs it most.
constexpr uint64_t kMemoryShare = 50;
// Compressed bytes decoded in order that are looked at for a place where a
// block may begin, before a member goes to the threads: deflate's writers
// end a block every few tens of KiB (a stored block holds 64 KiB at most),
// and a member with none in this many is one block that no thread could cut.
constexpr size_t kCutProbe = 128 << 10;
// Memory a member decoded on several threads holds per thread: its slot's
// output (what of 2 x 8 MiB it fills) and input, and the slots kept for loans.
constexpr uint64_t kMemoryPerThread = 16 << 20;
// Descriptors left free below the limit for the host, whatever decodes
// ahead: its next data files, its output, its own files.
constexpr long kDescriptorReserve = 32;

// Window index (index/).
// Compressed bytes between two checkpoints: a decoder begun at one has
// this much to do before the next, which is a thread's chunk; a window of
// at most 32 KiB, deflated, per step keeps an index near 1 % of the file.
constexpr uint64_t kIndexStep = 4 << 20;
// ... or this much output, whichever comes first: a chunk begun at a
// checkpoint holds its output up to the next in its slot (kDefaultOutput,
// 8 MiB), or the reader decodes the rest of it itself, alone, as it gives
// it out: on data that compresses well, 4 MiB of it hold tens of MiB of
// output, and a replay ran at one thread's speed.  Kept on the threads, a
// checkpoint falls at the first chunk's start past it, up to a chunk's
// output (5 MiB) later.
constexpr uint64_t kIndexOutputStep = 3 << 20;
constexpr int kIndexWindowLevel = 1;  // zlib's level for the windows where ISA-L's deflate is not built in: its fastest
// The index directory's size at most: past it the oldest indexes go.
constexpr uint64_t kIndexDirLimit = uint64_t{1} << 30;
// An index is never larger than its file (a window of 32 KiB at most per
// kIndexStep of it) but for its fixed fields: a larger one is not read.
constexpr uint64_t kIndexFixedSlack = 1 << 20;

}  // namespace disc

#endif
