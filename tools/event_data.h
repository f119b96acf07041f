// Event-like test data: what a data-acquisition run file holds, roughly.
// A stream of 16-bit little-endian words: an event header (0xFF00 | number
// of hits), then a channel and a value word per hit.  Deterministic for a
// seed, so that tests and the benchmark can regenerate what they compare.
#ifndef DISC_EVENT_DATA_H
#define DISC_EVENT_DATA_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace disc {

inline std::string event_data(size_t bytes, unsigned seed) {
  std::string data;
  data.reserve(bytes + 64);
  uint32_t state = seed * 2654435761u + 1;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  auto put_word = [&data](unsigned word) {
    data.push_back(static_cast<char>(word & 0xff));
    data.push_back(static_cast<char>((word >> 8) & 0xff));
  };
  while (data.size() < bytes) {
    const unsigned hits = 1 + next() % 8;
    put_word(0xff00 | hits);
    for (unsigned i = 0; i < hits; ++i) {
      put_word(next() % 64);          // channel
      put_word(200 + next() % 1800);  // value
    }
  }
  data.resize(bytes);
  return data;
}

}  // namespace disc

#endif
