#include "gzip/parallel/window_bytes.h"

#include <isa-l/crc.h>

#include <algorithm>
#include <cstring>

#include "base/crc32.h"
#include "base/clock.h"
#include "deflate/marker_inflate.h"

namespace disc {
namespace {

// Puts the window bytes into the chunk's output, now that its window is
// known, and closes the gap between them and the bytes after: a worker's
// task.
void put_in_window_bytes(Slot& s) {
  if (!replace_markers(s.symbols(), s.marked_end, s.window, s.window_size, s.out)) {
    s.finish_failed = true;
    return;
  }
  std::memmove(s.out + s.marked_end, s.bytes() + s.marked_end, s.out_size - s.marked_end);
}

}  // namespace

bool resolve_tail(const Slot& s, unsigned char* into, size_t* into_size) {
  const size_t from_window = s.out_size >= kWindowSize ? 0 : std::min(s.window_size, kWindowSize - s.out_size);
  std::memcpy(into, s.window + s.window_size - from_window, from_window);
  const size_t start = s.out_size - std::min(s.out_size, kWindowSize);
  unsigned char* to = into + from_window;
  const size_t marked = s.marked_end > start ? s.marked_end - start : 0;  // symbols, then bytes
  if (!replace_markers(s.symbols() + start, marked, s.window, s.window_size, to)) return false;
  std::memcpy(to + marked, s.bytes() + start + marked, s.out_size - start - marked);
  *into_size = from_window + (s.out_size - start);
  return true;
}

// Whether putting the window bytes in costs more than decoding the chunk
// again with its window, which costs what its first decoding took.  Until
// putting bytes in has been timed, they are put in (and so timed).
bool WindowBytes::decode_again_pays(const Slot& s) const {
  const uint64_t cost = put_in_cost;  // ns per 256 symbols replaced
  return cost && s.marked_end / 256 * cost > s.isal_ns;
}

void WindowBytes::finish(Slot& s) {
  if (s.outcome == Outcome::kFull || !decode_again_pays(s)) {  // (a goes on after kFull)
    const uint64_t began = now_ns();
    put_in_window_bytes(s);
    if (!s.finish_failed)
      s.out_crc = crc32_joined(crc32_gzip_refl(0, s.out, s.marked_end), s.out_crc, s.out_size - s.marked_end);
    if (s.marked_end >= (64 << 10)) {
      const uint64_t sample = (now_ns() - began) * 256 / s.marked_end;
      const uint64_t before = put_in_cost;
      put_in_cost = before ? (3 * before + sample) / 4 : std::max<uint64_t>(sample, 1);
    }
    return;
  }
  decoder_.decode_again(s);
}

}  // namespace disc
