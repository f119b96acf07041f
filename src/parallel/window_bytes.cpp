#include "parallel/window_bytes.h"

#include <isa-l/crc.h>
#include <zlib.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>

#include "clock.h"
#include "parallel/made_up_windows.h"

namespace disc {
namespace {

// The byte at output position `at` of chunk `s` whose window is known: a's,
// or where it came from the window, the window's byte (false if it reached
// back before the member).
bool resolved_byte(const Slot& s, size_t at, unsigned char* byte) {
  const unsigned char mine = s.out[at];
  if (at >= s.marked_end || mine == s.shadow[at]) {
    *byte = mine;
    return true;
  }
  const size_t index = window_index(mine, s.shadow[at]);
  if (index < kWindowSize - s.window_size || index >= kWindowSize) return false;
  *byte = s.window[index - (kWindowSize - s.window_size)];
  return true;
}

// Puts the window bytes into the chunk's output, now that its window is
// known: a worker's task.
void put_in_window_bytes(Slot& s) {
  const size_t missing = kWindowSize - s.window_size;  // window positions before the member
  unsigned char* out = s.out;
  const unsigned char* shadow = s.shadow;
  for (size_t i = 0; i < s.marked_end; i += 16) {
    const size_t n = std::min<size_t>(16, s.marked_end - i);
    unsigned differ = (1u << n) - 1;  // the bytes to look at
#ifdef __SSE2__
    if (n == 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(out + i));
      const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(shadow + i));
      differ = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y))) & 0xffff;
    }
#endif
    for (; differ; differ &= differ - 1) {
      const size_t j = i + static_cast<size_t>(__builtin_ctz(differ));
      const unsigned char mine = out[j], theirs = shadow[j];
      if (mine == theirs) continue;
      const size_t index = window_index(mine, theirs);
      if (index < missing || index >= kWindowSize) {
        s.finish_failed = true;
        return;
      }
      out[j] = s.window[index - missing];
    }
  }
}

}  // namespace

bool resolve_tail(const Slot& s, unsigned char* into, size_t* into_size) {
  const size_t from_window = s.out_size >= kWindowSize ? 0 : std::min(s.window_size, kWindowSize - s.out_size);
  std::memcpy(into, s.window + s.window_size - from_window, from_window);
  const size_t start = s.out_size - std::min(s.out_size, kWindowSize);
  for (size_t at = start; at < s.out_size; ++at)
    if (!resolved_byte(s, at, into + from_window + (at - start))) return false;
  *into_size = from_window + (s.out_size - start);
  return true;
}

// Whether putting the window bytes in costs more than decoding the chunk
// again with its window, which costs what its first decoding took.  Until
// putting bytes in has been timed, data that compresses better than 4:1
// (whose long copies reach back far) is taken to be cheaper decoded again.
bool WindowBytes::decode_again_pays(const Slot& s) const {
  const uint64_t cost = put_in_cost;  // ns per 256 bytes looked at
  if (cost) return s.marked_end / 256 * cost > s.a_ns;
  const uint64_t end = s.outcome == Outcome::kProved ? s.end_bit : static_cast<uint64_t>(s.trailer_at) * 8;
  return s.out_size / 4 > (end - s.start_bit) / 8;
}

void WindowBytes::finish(Slot& s) {
  if (s.outcome == Outcome::kFull || !decode_again_pays(s)) {  // (a goes on after kFull)
    const uint64_t began = now_ns();
    put_in_window_bytes(s);
    if (!s.finish_failed)
      s.out_crc = static_cast<uint32_t>(crc32_combine(crc32_gzip_refl(0, s.out, s.marked_end), s.out_crc,
                                                      static_cast<z_off_t>(s.out_size - s.marked_end)));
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
