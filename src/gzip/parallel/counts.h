// What the parallel decoding did in this process, counted as it goes
// (parallel_counts() reads them, for tests).
#ifndef DISC_PARALLEL_COUNTS_H
#define DISC_PARALLEL_COUNTS_H

#include <atomic>
#include <cstdint>

#include "gzip/parallel/parallel_inflate.h"

namespace disc {

using Counters = ParallelCountsOf<std::atomic<uint64_t>>;
extern Counters counters;

}  // namespace disc

#endif
