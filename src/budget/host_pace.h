// How fast the host takes the data it is given: its own time per MiB
// between its calls for the next chunk, the time it waits for the reading
// left out.  Measured by the reading ring on the host's thread, read by
// the thread budget: threads pay only while the host is faster than one
// decoder.
#ifndef DISC_HOST_PACE_H
#define DISC_HOST_PACE_H

#include <atomic>
#include <cstdint>

namespace disc {

struct HostPace {
  std::atomic<uint64_t> ns_per_mib{0};  // a moving average; 0: not measured yet
  // The reading ring's pages have all been written once: reads into it no
  // longer pay for new pages, and their time is the reader's own.
  std::atomic<bool> ring_warm{false};
};

}  // namespace disc

#endif
