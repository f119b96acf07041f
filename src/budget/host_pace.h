// How fast the host takes the data it is given: its own time per MiB
// between its calls for the next chunk, the time it waits for the reading
// left out.  Measured by the reading thread's host side, read by a
// reader that could decode faster on several threads: that pays only
// while the host is faster than one decoder.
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
  // One decoder's time per MiB of this host's data, as the last gzip
  // reader measured it (0: not yet); it tells whether decoding the next
  // entries ahead pays.
  mutable std::atomic<uint64_t> decoder_ns_per_mib{0};
  // The next entries are being decoded ahead, one decode per byte: while
  // they are, no member is split, which costs two, nor is the memory of
  // both held at once.
  mutable std::atomic<bool> entries_ahead{false};
  // Members being decoded on several threads: while one is, no entry is
  // decoded ahead, and the memory of both is not held at once.
  mutable std::atomic<int> decoding_in_parallel{0};
};

}  // namespace disc

#endif
