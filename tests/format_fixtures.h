// Files of the formats besides gzip, made with each library's own encoder
// in the shapes the formats' tools write (and the zstd, xz, bzip2 and lz4
// tools read).  Only for the formats the build has.
#ifndef DISC_TEST_FORMAT_FIXTURES_H
#define DISC_TEST_FORMAT_FIXTURES_H

#include <cstddef>
#include <string>

#include "formats/formats.h"
#include "formats/unit_reader.h"

namespace disc_test {

// While it lives, the unit readers (zstd, bzip2, lz4) decode on threads
// from each file's start, as if the host always waited.
struct UnitThreadsAlways {
  UnitThreadsAlways() {
    disc::PaceSetting pace;
    pace.pace = disc::ParallelPace::kAlways;
    disc::set_unit_pace(pace);
  }
  ~UnitThreadsAlways() { disc::set_unit_pace({}); }
  UnitThreadsAlways(const UnitThreadsAlways&) = delete;
  UnitThreadsAlways& operator=(const UnitThreadsAlways&) = delete;
};

// One zstd frame of `data` at `level`, with a content checksum when
// `checksum`.  `window_log` (0: the level's) with long-distance matching,
// as zstd --long=N; `unknown_size` leaves the content size out of the
// header, as for a pipe, so that the window is not cut to the data.
std::string zstd_frame(const std::string& data, int level = 3, bool checksum = true, int window_log = 0,
                       bool unknown_size = false);
// A skippable frame holding `payload`.
std::string zstd_skippable(const std::string& payload);

// One xz stream of `data` at `preset`, with `check` (an lzma_check);
// `block_size` over 0 cuts it into blocks of that much data, as xz -T.
std::string xz_stream(const std::string& data, unsigned preset = 6, int check = 4 /* CRC64 */,
                      size_t block_size = 0);

// One bzip2 stream of `data` with blocks of `level` times 100 kB.
std::string bzip2_stream(const std::string& data, int level = 9);

// One lz4 frame of `data` (`block_size_id` 4 to 7: 64 KiB to 4 MiB
// blocks), with block and content checksums when asked, blocks
// independent (the lz4 tool's default) or linked (-BD), without the
// content size in the header (the tool's default) or with it.
std::string lz4_frame(const std::string& data, int block_size_id = 7, bool block_checksum = false,
                      bool content_checksum = true, bool linked = false, bool content_size = false);
// A legacy lz4 frame (lz4 -l) of `data`, in blocks of `block_size` of it
// (the tool's: 8 MiB).
std::string lz4_legacy(const std::string& data, size_t block_size = 8 << 20);
// An lz4 skippable frame holding `payload`.
std::string lz4_skippable(const std::string& payload);

// The file `name` read whole through its format's reader on up to 8
// threads, on the measured path, with nothing measured yet (no host's
// pace) and `free_cpus` of 15 free, as a thread budget would see them.
std::string read_with_free_cpus(disc::Format format, const std::string& name, double free_cpus);

}  // namespace disc_test

#endif
