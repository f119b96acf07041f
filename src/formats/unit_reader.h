// A reader of a format whose files may hold several units that decode on
// their own (zstd frames, bzip2 blocks): in order through the format's
// DecodingReader, and on worker threads (unit_pool.h) where the file has
// more than one unit ahead and the parallel policy
// (budget/parallel_policy.h) says threads pay: from the file's start
// where its first units are found there and the CPUs allow.  The
// threads' output is lent to the reading ring where they wrote it.  Whatever the threads do,
// the data and its faults are those of the one reader: the threads take
// over at a unit's start, or, for a format whose one decoder shows no
// unit's start within what holds them (a bzip2 stream), at that stream's
// start with the output given since dropped; they hand back alike, and
// the in-order reader goes on from there as if it had read all before.
#ifndef DISC_FORMATS_UNIT_READER_H
#define DISC_FORMATS_UNIT_READER_H

#include <sys/types.h>

#include <cstdint>
#include <memory>

#include "budget/parallel_policy.h"
#include "formats/decoding_reader.h"
#include "formats/unit_pool.h"
#include "io/reader.h"
#include "io/streams.h"

namespace disc {

// A reader of `plain` (closed: its descriptor is taken over) through
// decoders made by `make`, its units found and decoded by `units`, on up
// to `threads` threads.  Null when it cannot be set up.
std::unique_ptr<Reader> open_unit_reader(PlainFile& plain, std::unique_ptr<Decoder> (*make)(),
                                         std::unique_ptr<UnitFormat> units, int threads);

// For tests: the pace every unit reader opened from now on follows
// (kMeasured, as at first, unless set), and the smallest file that may go
// to the threads (`bytes`; negative: the default), so that a few KiB split.
void set_unit_pace(PaceSetting pace, off_t smallest_split = -1);
// Units given out from the threads, in this process so far.
uint64_t units_from_threads();

// zstd's units, its frames (skippable ones too); null when memory is short.
std::unique_ptr<UnitFormat> make_zstd_units();
// bzip2's units, its blocks and streams' ends; null when memory is short.
std::unique_ptr<UnitFormat> make_bzip2_units();

}  // namespace disc

#endif
