#include "gzip/parallel/counts.h"

#include "gzip/parallel/parallel_inflate.h"

namespace disc {

Counters counters;

ParallelCounts parallel_counts() {
  ParallelCounts counts;
  counts.chained = counters.chained;
  counts.decoded_again = counters.decoded_again;
  counts.in_order = counters.in_order;
  counts.started = counters.started;
  counts.stopped = counters.stopped;
  counts.decoded = counters.decoded;
  counts.given_out = counters.given_out;
  counts.lent = counters.lent;
  return counts;
}

}  // namespace disc
