/*
 * Defines the process's shared atomic counters and reads them out as plain integers.
 */
#include "gzip/parallel/counts.h"

namespace disc {

Counters counters;

ParallelCounts parallel_counts() { return counters.as<uint64_t>(); }

}  // namespace disc
