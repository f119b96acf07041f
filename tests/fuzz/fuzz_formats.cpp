// Any bytes as a file of one of the formats besides gzip, named so and
// asked for (the first byte picks the format and the block size).  The
// module must give the same blocks and messages whatever the block size
// (whole blocks of one decoded stream), whether it reads ahead or not, and
// on 4 threads (the threads taking any file that splits, from its start);
// and for zstd, whose library decodes a whole buffer in one call, a clean
// end exactly where that call succeeds, with the same bytes.
#include <cstdint>
#include <string>

#ifdef DISC_HAVE_ZSTD
#include <zstd.h>
#endif

#include "formats/unit_reader.h"
#ifdef DISC_HAVE_XZ
#include "formats/xz_threads.h"
#endif
#include "fuzz_oracle.h"

namespace {

constexpr size_t kMaxOutput = 4 << 20;  // read no further: a small input may decode to gigabytes

struct Reading {
  std::string data;
  std::string out;
  bool capped = false;  // stopped at kMaxOutput
};

Reading read_list(int blocksize, const char* threads) {
  disc_test::ThreadsSetting setting(threads);
  disc_test::Session session(0);
  Reading reading;
  int new_file = 0;
  while (const char* block = session.source().get_block(&new_file)) {
    reading.data.append(block, static_cast<size_t>(blocksize));
    if (reading.data.size() >= kMaxOutput) {
      reading.capped = true;
      break;
    }
  }
  reading.out = session.out();
  return reading;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static disc_test::ScratchDir dir;
  static disc_test::EnvSetting formats("DISC_FORMATS", "all");
  static const bool threads_from_the_start = [] {
    static disc::PaceSetting always;
    always.pace = disc::ParallelPace::kAlways;
    disc::set_unit_pace(always, 0);
#ifdef DISC_HAVE_XZ
    disc::set_xz_pace(&always);
#endif
    return true;
  }();
  (void)threads_from_the_start;
  if (size == 0) return 0;
  static const char* const kNames[] = {"f.zst", "f.xz", "f.bz2", "f.lz4"};
  static const int kSizes[] = {7, 512, 4096, 65536};
  const std::string name = kNames[data[0] % 4];
  const int blocksize = kSizes[(data[0] / 4) % 4];
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  disc_test::write_file(name, bytes);
  disc_test::write_file("disc.info", "1 " + name + " 1");
  const Reading exact = read_list(1, "0");  // the decoded stream itself
  disc_test::write_file("disc.info", "1 " + name + " " + std::to_string(blocksize));
  for (const char* threads : {"0", "1", "4"}) {
    const Reading reading = read_list(blocksize, threads);
    if (reading.capped || exact.capped) continue;
    if (reading.data != disc_test::whole_blocks(exact.data, static_cast<size_t>(blocksize)))
      disc_fuzz::fail("other blocks at another block size, or read ahead", name + " in blocks of " +
                                                                              std::to_string(blocksize));
    if (reading.out != exact.out) disc_fuzz::fail("other messages", reading.out + "\nagainst\n" + exact.out);
  }
#ifdef DISC_HAVE_ZSTD
  if (name == "f.zst" && !exact.capped) {
    const bool clean = exact.out.find("Read error") == std::string::npos;
    const bool window = exact.out.find("Frame requires too much memory") != std::string::npos;
    std::string whole(exact.data.size() + 1, '\0');  // room for one byte more than was delivered
    const size_t n = ZSTD_decompress(&whole[0], whole.size(), bytes.data(), bytes.size());
    if (clean && (ZSTD_isError(n) || whole.substr(0, n) != exact.data))
      disc_fuzz::fail("a clean end where zstd's one-call decoding fails or differs",
                      ZSTD_isError(n) ? ZSTD_getErrorName(n) : "");
    if (!clean && !window && !ZSTD_isError(n))
      disc_fuzz::fail("a read error where zstd's one-call decoding succeeds", exact.out);
  }
#endif
  return 0;
}
