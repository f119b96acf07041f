// What the parallel decoding did in this process, counted as it goes
// (parallel_counts() reads them, for tests).
#ifndef DISC_PARALLEL_COUNTS_H
#define DISC_PARALLEL_COUNTS_H

#include <atomic>
#include <cstdint>

namespace disc {

struct Counters {
  std::atomic<uint64_t> chained{0};        // chunks decoded from a place found in them, joined on
  std::atomic<uint64_t> decoded_again{0};  // chunks decoded again from where the one before ended
  std::atomic<uint64_t> in_order{0};       // times decoding went on in order
  std::atomic<uint64_t> started{0};        // times parallel decoding began
  std::atomic<uint64_t> stopped{0};        // ... and was stopped because it no longer paid
  std::atomic<uint64_t> decoded{0};        // output positions the chunks' decoders made
  std::atomic<uint64_t> given_out{0};      // ... and the output the chunks gave out
  std::atomic<uint64_t> lent{0};           // ... of it, lent where it lies rather than copied
};
extern Counters counters;

}  // namespace disc

#endif
