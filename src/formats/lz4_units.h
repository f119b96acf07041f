// lz4's units for the threads (lz4_units.cpp).
#ifndef DISC_FORMATS_LZ4_UNITS_H
#define DISC_FORMATS_LZ4_UNITS_H

#include <memory>

#include "formats/unit_pool.h"

namespace disc {

// lz4's units: the blocks of frames of independent blocks, around them
// the frames' headers and ends, skippable frames, and legacy frames'
// blocks; null when memory is short.
std::unique_ptr<UnitFormat> make_lz4_units();

}  // namespace disc

#endif
