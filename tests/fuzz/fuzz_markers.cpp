// The marker decoder on any bytes: either it and zlib's inflate, after the
// same 32 KiB window, both reject them (with the same message) or both
// run out of input, having given the same bytes so far; or both end the
// final block with the same bytes, the markers replaced with the window.
// The first byte picks where decoding begins (bit 0 to 7), how small the
// output room is and how the input comes (all at once, or a few bytes at
// a time); the second, the window.
#include <cstdint>
#include <string>

#include "fuzz_oracle.h"
#include "marker_oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const unsigned how = data[0];
  std::string window(disc::kWindowSize, '\0');
  uint32_t state = data[1] + 1u;
  for (char& c : window) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  const std::string deflate(reinterpret_cast<const char*>(data + 2), size - 2);
  disc_test::Drive drive;
  drive.capacity = how & 8 ? disc::kWindowSize + 300 + (how >> 4) * 97 : 0;
  drive.piece = how & 16 ? 1 + (how >> 5) : 0;
  const uint64_t start = how & 7;
  const disc_test::Decoded zlib = disc_test::zlib_inflate(deflate, start, window);
  const disc_test::Ours ours = disc_test::our_inflate(deflate, start, window, drive);
  const std::string difference = disc_test::marker_difference(zlib, ours);
  if (!difference.empty()) disc_fuzz::fail("the marker decoder reads otherwise than zlib", difference);
  return 0;
}
