// The block finder's speed: compressed megabytes searched per second, and
// the ratio against the finder it replaced (kept below as the baseline:
// one place at a time, codes decoded a bit at a time), in one run,
// alternating, the median of several rounds.  Both must find the same
// places, there and first on varied small inputs; a difference ends the
// run with status 1.
//
// usage: finder_bench [MIB]   (the uncompressed size of each kind of data; default 16)
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "deflate/block_finder.h"
#include "event_data.h"

namespace baseline {
namespace {
namespace {

constexpr int kMaxCodeBits = 15;

// Bits of `data` read in deflate's order, up to `end` (a bit offset).
struct Bits {
  const unsigned char* data;
  uint64_t at;
  uint64_t end;

  // The next `n` bits (n <= 32); false when they run past the end.
  bool take(int n, unsigned* value) {
    if (end - at < static_cast<uint64_t>(n)) return false;
    unsigned v = 0;
    for (int i = 0; i < n; ++i, ++at) v |= ((data[at >> 3] >> (at & 7)) & 1u) << i;
    *value = v;
    return true;
  }
};

// A canonical Huffman code from its lengths, decoded a bit at a time (the
// codes are checked rarely: only where the cheap tests pass).
struct Code {
  unsigned short count[kMaxCodeBits + 1] = {};
  unsigned short symbol[320] = {};

  // zlib's rules: never over-subscribed; complete, except that a code
  // whose lengths are all 1 may have one symbol (not for the code-length
  // code); `max_bits` 0 (no symbols) is only allowed where `may_be_empty`.
  bool build(const unsigned char* lengths, int n, bool single_allowed, bool may_be_empty) {
    for (int i = 0; i < n; ++i) ++count[lengths[i]];
    int max_bits = kMaxCodeBits;
    while (max_bits > 0 && count[max_bits] == 0) --max_bits;
    if (max_bits == 0) return may_be_empty;
    int left = 1;
    for (int len = 1; len <= kMaxCodeBits; ++len) {
      left = (left << 1) - count[len];
      if (left < 0) return false;
    }
    if (left > 0 && !(single_allowed && max_bits == 1)) return false;
    unsigned short offset[kMaxCodeBits + 2] = {};
    for (int len = 1; len <= kMaxCodeBits; ++len) offset[len + 1] = static_cast<unsigned short>(offset[len] + count[len]);
    for (int i = 0; i < n; ++i)
      if (lengths[i]) symbol[offset[lengths[i]]++] = static_cast<unsigned short>(i);
    return true;
  }

  bool decode(Bits& bits, int* value) const {
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= kMaxCodeBits; ++len) {
      unsigned bit = 0;
      if (!bits.take(1, &bit)) return false;
      code |= static_cast<int>(bit);
      const int n = count[len];
      if (code - first < n) {
        *value = symbol[index + code - first];
        return true;
      }
      index += n;
      first = (first + n) << 1;
      code <<= 1;
    }
    return false;  // an incomplete code's unused bit pattern
  }
};

// 57 bits of the data from bit `at` (zeros past the end).
uint64_t peek(const unsigned char* data, size_t size, uint64_t at) {
  const size_t byte = static_cast<size_t>(at >> 3);
  uint64_t word = 0;
  if (byte + 8 <= size) {
    std::memcpy(&word, data + byte, 8);
  } else {
    for (size_t i = 0; byte + i < size; ++i) word |= static_cast<uint64_t>(data[byte + i]) << (8 * i);
  }
  return word >> (at & 7);
}

// The cheap part of the test for a dynamic header at `at`: the counts in
// range and the code-length code complete (its lengths use at most 57
// bits, after the 17 before them).
bool may_be_dynamic_header(const unsigned char* data, size_t size, uint64_t at) {
  const uint64_t head = peek(data, size, at);
  const unsigned hlit = (head >> 3) & 31, hdist = (head >> 8) & 31, hclen = (head >> 13) & 15;
  if (hlit > 29 || hdist > 29) return false;
  uint64_t lengths = peek(data, size, at + 17);
  int left = 1 << 7;
  for (unsigned i = 0; i < hclen + 4; ++i, lengths >>= 3) {
    const unsigned len = lengths & 7;
    if (len) left -= 1 << (7 - len);
    if (left < 0) return false;  // over-subscribed: most places end here
  }
  return left == 0;
}

bool dynamic_header_at(const unsigned char* data, size_t size, uint64_t at) {
  static const unsigned char kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  if (!may_be_dynamic_header(data, size, at)) return false;
  Bits bits{data, at + 3, static_cast<uint64_t>(size) * 8};
  unsigned hlit = 0, hdist = 0, hclen = 0;
  if (!bits.take(5, &hlit) || !bits.take(5, &hdist) || !bits.take(4, &hclen)) return false;
  if (hlit > 29 || hdist > 29) return false;
  // The code-length code: complete, which rules out nearly every place.
  unsigned char cl_lengths[19] = {};
  int left = 1 << 7;
  for (unsigned i = 0; i < hclen + 4; ++i) {
    unsigned len = 0;
    if (!bits.take(3, &len)) return false;
    cl_lengths[kOrder[i]] = static_cast<unsigned char>(len);
    if (len) left -= 1 << (7 - len);
  }
  if (left != 0) return false;
  Code cl_code;
  if (!cl_code.build(cl_lengths, 19, false, false)) return false;
  // The literal/length and distance code lengths, as one sequence.
  const int nlen = static_cast<int>(hlit) + 257, total = nlen + static_cast<int>(hdist) + 1;
  unsigned char lengths[286 + 30] = {};
  for (int i = 0; i < total;) {
    int symbol = 0;
    if (!cl_code.decode(bits, &symbol)) return false;
    if (symbol < 16) {
      lengths[i++] = static_cast<unsigned char>(symbol);
      continue;
    }
    unsigned repeat = 0;
    unsigned char value = 0;
    if (symbol == 16) {
      if (i == 0 || !bits.take(2, &repeat)) return false;
      value = lengths[i - 1];
      repeat += 3;
    } else if (symbol == 17) {
      if (!bits.take(3, &repeat)) return false;
      repeat += 3;
    } else {
      if (!bits.take(7, &repeat)) return false;
      repeat += 11;
    }
    if (i + static_cast<int>(repeat) > total) return false;
    while (repeat--) lengths[i++] = value;
  }
  if (lengths[256] == 0) return false;  // no end-of-block code
  Code literal_code, distance_code;
  return literal_code.build(lengths, nlen, true, false) &&
         distance_code.build(lengths + nlen, total - nlen, true, true);
}

bool stored_header_at(const unsigned char* data, size_t size, uint64_t at) {
  const uint64_t padding_end = (at + 3 + 7) & ~uint64_t{7};
  const size_t byte = static_cast<size_t>(padding_end >> 3);
  if (byte + 4 > size) return false;
  const unsigned len = data[byte] | (data[byte + 1] << 8);
  const unsigned nlen = data[byte + 2] | (data[byte + 3] << 8);
  if ((len ^ nlen) != 0xffff) return false;
  for (uint64_t bit = at + 1; bit < padding_end; ++bit)
    if ((data[bit >> 3] >> (bit & 7)) & 1) return false;
  return true;
}

}  // namespace
uint64_t find_block_start(const unsigned char* data, size_t size, uint64_t from, uint64_t to) {
  const uint64_t end = static_cast<uint64_t>(size) * 8;
  if (to > end) to = end;
  // The places of one byte at a time, from one load of the bits there.
  for (uint64_t at = from; at < to;) {
    const uint64_t word = peek(data, size, at & ~uint64_t{7});
    for (unsigned shift = at & 7; shift < 8 && at < to; ++shift, ++at) {
      const uint64_t bits = word >> shift;
      // BTYPE, the two bits after BFINAL: 10 (dynamic) or 00 (stored);
      // for dynamic, HLIT and HDIST in range.
      const unsigned type = (bits >> 1) & 3;
      if (type == 2 && ((bits >> 3) & 31) <= 29 && ((bits >> 8) & 31) <= 29 && dynamic_header_at(data, size, at))
        return at;
      if (type == 0 && stored_header_at(data, size, at)) return at;
    }
  }
  return to;
}

}  // namespace
}  // namespace baseline

namespace {

constexpr int kRounds = 7;

// Text lines with varying words and numbers: compresses about 3:1.
std::string text_data(size_t bytes) {
  static const char* const kWords[] = {"the", "run", "detector", "channel", "event", "status", "ok", "warning",
                                       "calibration", "of", "and", "trigger", "pedestal", "gain", "sector"};
  std::string data;
  data.reserve(bytes + 128);
  uint32_t state = 7;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  char number[16];
  while (data.size() < bytes) {
    const unsigned words = 3 + next() % 9;
    for (unsigned i = 0; i < words; ++i) {
      data += kWords[next() % (sizeof kWords / sizeof kWords[0])];
      data += ' ';
      if (next() % 3 == 0) data.append(number, static_cast<size_t>(std::snprintf(number, sizeof number, "%u ", next() % 100000)));
    }
    data += '\n';
  }
  data.resize(bytes);
  return data;
}

std::string gzip(const std::string& data) { return compressed(data, Z_DEFAULT_COMPRESSION, 15 + 16); }

using Finder = uint64_t (*)(const unsigned char*, size_t, uint64_t, uint64_t);

// Every place `find` takes in `data`, searched from the start to the end.
std::vector<uint64_t> all_places(Finder find, const std::string& data) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  const uint64_t end = static_cast<uint64_t>(data.size()) * 8;
  std::vector<uint64_t> places;
  for (uint64_t at = find(bytes, data.size(), 0, end); at < end; at = find(bytes, data.size(), at + 1, end))
    places.push_back(at);
  return places;
}

// The places `find` takes in `data` from `from` to `to` (which may lie
// past the end), and what it returns once none is left.
std::vector<uint64_t> places_in(Finder find, const std::string& data, uint64_t from, uint64_t to) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  const uint64_t last = std::min<uint64_t>(to, data.size() * 8);
  std::vector<uint64_t> places;
  uint64_t at = find(bytes, data.size(), from, to);
  for (; at < last; at = find(bytes, data.size(), at + 1, to)) places.push_back(at);
  places.push_back(at);
  return places;
}

// Both finders over varied small inputs: random bytes, and deflate output
// of every level, several strategies and memory levels (many small
// blocks), each searched whole and over a random range, so that the
// ends of the data and of the range are met often.  Returns the places
// both took, or -1 (and says where) at the first difference.
long long compare_on_varied_data(int cases) {
  static const int kStrategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE};
  uint64_t state = 12345;
  const auto next = [&state] {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return state >> 33;
  };
  long long taken = 0;
  for (int c = 0; c < cases; ++c) {
    const size_t n = 1 + next() % (c % 10 ? 3000 : 60000);
    std::string data;
    if (c % 3 == 0) {
      for (size_t i = 0; i < n; ++i) data += static_cast<char>(next());
    } else {
      std::string plain = c % 3 == 1 ? disc::event_data(3 * n, static_cast<unsigned>(c)) : std::string();
      for (size_t i = 0; c % 3 == 2 && i < 3 * n; ++i) plain += static_cast<char>('a' + next() % (2 + c % 20));
      data = compressed(plain, c % 10, -15, 1 + c % 9, kStrategies[c % 4]);
    }
    const uint64_t end = data.size() * 8, from = next() % (end + 1), to = from + next() % (end + 100 - from);
    for (const auto& range : {std::make_pair(uint64_t{0}, end), std::make_pair(from, to)}) {
      const std::vector<uint64_t> old_places = places_in(baseline::find_block_start, data, range.first, range.second);
      if (old_places != places_in(disc::find_block_start, data, range.first, range.second)) {
        std::printf("case %d (%zu bytes, bits %llu to %llu): the finders take different places\n", c, data.size(),
                    static_cast<unsigned long long>(range.first), static_cast<unsigned long long>(range.second));
        return -1;
      }
      taken += static_cast<long long>(old_places.size()) - 1;
    }
  }
  return taken;
}

double seconds_of(Finder find, const std::string& data, std::vector<uint64_t>* places) {
  const auto start = std::chrono::steady_clock::now();
  *places = all_places(find, data);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 16;
  const struct {
    const char* name;
    std::string data;
  } kinds[] = {{"text-like", text_data(mib << 20)}, {"binary-like (events)", disc::event_data(mib << 20, 1)}};
  const long long varied = compare_on_varied_data(1000);
  if (varied < 0) return 1;
  std::printf("varied data: the same %lld places taken by both\n", varied);
  std::printf("%-22s %10s %12s %12s %8s %8s\n", "gzip data", "MB", "baseline MB/s", "new MB/s", "ratio", "places");
  for (const auto& kind : kinds) {
    const std::string member = gzip(kind.data);
    std::vector<double> old_seconds, new_seconds;
    std::vector<uint64_t> old_places, new_places;
    for (int round = 0; round < kRounds; ++round) {
      old_seconds.push_back(seconds_of(baseline::find_block_start, member, &old_places));
      new_seconds.push_back(seconds_of(disc::find_block_start, member, &new_places));
      if (old_places != new_places) {
        std::printf("%s: the finders take different places\n", kind.name);
        return 1;
      }
    }
    const double mb = static_cast<double>(member.size()) / 1e6;
    const double old_time = median(old_seconds), new_time = median(new_seconds);
    std::printf("%-22s %10.2f %12.1f %12.1f %8.1f %8zu\n", kind.name, mb, mb / old_time, mb / new_time,
                old_time / new_time, new_places.size());
  }
  return 0;
}
