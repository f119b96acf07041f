// The marker decoder's speed on one thread against ISA-L's inflate, on the
// same raw deflate data (zlib's default level): output megabytes per
// second, and the ratio, the median of several rounds that take the two
// in turn.  Two cases:
//   whole   the whole stream from its start; the marker decoder writes
//           into a chunk-sized buffer, kept to its last 32 KiB whenever
//           it is full, as a chunk's decoding would
//   chunk   one chunk's output (4 Mi symbols) from a block start in the
//           middle: the marker decoder without the window, ISA-L with
//           it; then the markers replaced with the window (GB/s of
//           output; the share of markers in the chunk beside it)
// Both must give the data back; a difference ends the run with status 1.
//
// usage: marker_bench [MIB]   (the uncompressed size of each kind of data; default 64)
#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "deflate/isal_start.h"
#include "deflate/marker_inflate.h"
#include "event_data.h"
#include "text_data.h"

namespace {

constexpr int kRounds = 9;
constexpr size_t kChunkSymbols = size_t{4} << 20;  // a chunk's output, about

std::string deflated(const std::string& data) { return compressed(data, Z_DEFAULT_COMPRESSION, -15); }

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// ISA-L over the whole stream into `out`: the seconds it took.
double isal_seconds(const std::string& in, std::vector<unsigned char>& out, size_t expected) {
  const double start = now();
  inflate_state state;
  isal_inflate_init(&state);
  state.crc_flag = ISAL_DEFLATE;
  state.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(in.data()));
  state.avail_in = static_cast<uint32_t>(in.size());
  state.next_out = out.data();
  state.avail_out = static_cast<uint32_t>(out.size());
  if (isal_inflate(&state) != ISAL_DECOMP_OK || state.total_out != expected) {
    std::printf("ISA-L did not decode the data whole\n");
    std::exit(1);
  }
  return now() - start;
}

// The marker decoder over the whole stream: the seconds it took; the
// last buffer's symbols are left in `symbols`, `*kept` of them.
double marker_seconds(const std::string& in, std::vector<uint16_t>& symbols, size_t* kept, size_t expected) {
  const double start = now();
  disc::MarkerInflate decoder;
  decoder.begin(0);
  decoder.set_input(reinterpret_cast<const unsigned char*>(in.data()), in.size(), 0, true);
  decoder.set_output(symbols.data(), symbols.size(), 0);
  disc::MarkerInflate::Status status;
  while ((status = decoder.decode({})) == disc::MarkerInflate::Status::kOutputFull) {
    const size_t n = decoder.out_size();
    std::memmove(symbols.data(), symbols.data() + n - disc::kWindowSize, disc::kWindowSize * sizeof symbols[0]);
    decoder.set_output(symbols.data(), symbols.size(), disc::kWindowSize);
  }
  const double seconds = now() - start;
  if (status != disc::MarkerInflate::Status::kFinalBlock || decoder.total() != expected) {
    std::printf("the marker decoder did not decode the data whole: %s\n", decoder.message());
    std::exit(1);
  }
  *kept = decoder.out_size();
  return seconds;
}

// The first block boundary at or after the middle of the stream, as
// zlib's inflate stops at each: its bit, and the output before it.
std::pair<uint64_t, size_t> middle_block_start(const std::string& in) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) std::exit(3);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::vector<unsigned char> out(1 << 16);
  for (int code = Z_OK; code == Z_OK;) {
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    code = inflate(&z, Z_BLOCK);
    const uint64_t bit = z.total_in * 8 - (z.data_type & 63);
    if (code == Z_OK && (z.data_type & 128) && !(z.data_type & 64) && bit >= in.size() * 4) {
      const std::pair<uint64_t, size_t> place{bit, z.total_out};
      inflateEnd(&z);
      return place;
    }
  }
  std::printf("no block starts after the middle\n");
  std::exit(1);
}

// ISA-L from `bit` after `window`, until `out` is full.
double isal_chunk_seconds(const std::string& in, uint64_t bit, const unsigned char* window, std::vector<unsigned char>& out) {
  const double start = now();
  inflate_state state;
  disc::isal_begin(&state, ISAL_DEFLATE, window, disc::kWindowSize);
  disc::isal_take_first_bits(&state, bit, static_cast<unsigned char>(in[bit / 8]));
  const off_t first = disc::first_byte(bit);
  state.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(in.data() + first));
  state.avail_in = static_cast<uint32_t>(in.size() - static_cast<size_t>(first));
  state.next_out = out.data();
  state.avail_out = static_cast<uint32_t>(out.size());
  if (isal_inflate(&state) != ISAL_DECOMP_OK || state.avail_out != 0) {
    std::printf("ISA-L did not decode the chunk\n");
    std::exit(1);
  }
  return now() - start;
}

// The marker decoder from `bit`, the window unknown, until `symbols` is full.
double marker_chunk_seconds(const std::string& in, uint64_t bit, std::vector<uint16_t>& symbols, size_t* made) {
  const double start = now();
  disc::MarkerInflate decoder;
  decoder.begin(bit);
  decoder.set_input(reinterpret_cast<const unsigned char*>(in.data()), in.size(), 0, true);
  decoder.set_output(symbols.data(), symbols.size(), 0);
  if (decoder.decode({}) != disc::MarkerInflate::Status::kOutputFull) {
    std::printf("the marker decoder did not decode the chunk: %s\n", decoder.message());
    std::exit(1);
  }
  *made = decoder.out_size();
  return now() - start;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  const size_t bytes = mib << 20;
  const struct {
    const char* name;
    std::string data;
  } kinds[] = {
      {"events", disc::event_data(bytes, 1)},
      {"CSV records", disc::record_data(bytes, 2)},
      {"log lines", disc::log_data(bytes, 3)},
      {"text", disc::prose_data(bytes, 4)},
  };
  std::printf("%-12s %6s | %-30s | %-30s %8s %8s\n", "", "", "whole stream, MB/s", "a chunk from the middle, MB/s",
              "replace", "");
  std::printf("%-12s %6s | %9s %9s %10s | %9s %9s %10s %8s %8s\n", "data", "ratio", "ISA-L", "marker", "marker/ISA-L",
              "ISA-L", "marker", "marker/ISA-L", "GB/s", "markers");
  for (const auto& kind : kinds) {
    const std::string in = deflated(kind.data);
    std::vector<unsigned char> out(kind.data.size() + 64);
    std::vector<uint16_t> symbols(kChunkSymbols);
    const auto [bit, at] = middle_block_start(in);
    const auto* window = reinterpret_cast<const unsigned char*>(kind.data.data() + at - disc::kWindowSize);
    std::vector<unsigned char> chunk(kChunkSymbols);
    std::vector<double> isal, marker, ratio, chunk_isal, chunk_marker, chunk_ratio, replace;
    size_t made = 0, markers = 0;
    for (int round = 0; round < kRounds; ++round) {
      const double a = isal_seconds(in, out, kind.data.size());
      size_t kept = 0;
      const double b = marker_seconds(in, symbols, &kept, kind.data.size());
      isal.push_back(static_cast<double>(kind.data.size()) / a / 1e6);
      marker.push_back(static_cast<double>(kind.data.size()) / b / 1e6);
      ratio.push_back(a / b);
      // The last buffer's symbols are the data's last `kept` bytes.
      if (!disc::replace_markers(symbols.data(), kept, nullptr, 0, out.data()) ||
          std::memcmp(out.data(), kind.data.data() + kind.data.size() - kept, kept) != 0) {
        std::printf("%s: the marker decoder's output differs from the data\n", kind.name);
        return 1;
      }
      const double c = isal_chunk_seconds(in, bit, window, chunk);
      const double d = marker_chunk_seconds(in, bit, symbols, &made);
      chunk_isal.push_back(static_cast<double>(chunk.size()) / c / 1e6);
      chunk_marker.push_back(static_cast<double>(made) / d / 1e6);
      chunk_ratio.push_back((c / static_cast<double>(chunk.size())) / (d / static_cast<double>(made)));
      markers = static_cast<size_t>(std::count_if(symbols.begin(), symbols.begin() + static_cast<long>(made),
                                                  [](uint16_t s) { return s >= disc::kMarkerBase; }));
      const double start = now();
      const bool replaced = disc::replace_markers(symbols.data(), made, window, disc::kWindowSize, out.data());
      replace.push_back(static_cast<double>(made) / (now() - start) / 1e9);
      if (!replaced || std::memcmp(out.data(), kind.data.data() + at, made) != 0) {
        std::printf("%s: the chunk's bytes, markers replaced, differ from the data\n", kind.name);
        return 1;
      }
    }
    std::printf("%-12s %6.2f | %9.1f %9.1f %10.2f | %9.1f %9.1f %10.2f %8.2f %7.2f%%\n", kind.name,
                static_cast<double>(kind.data.size()) / static_cast<double>(in.size()), median(isal), median(marker),
                median(ratio), median(chunk_isal), median(chunk_marker), median(chunk_ratio), median(replace),
                100.0 * static_cast<double>(markers) / static_cast<double>(made));
  }
  return 0;
}
