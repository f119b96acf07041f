// Starting ISA-L's inflate in the middle of deflate data: at any bit, with
// the output before it (up to 32 KiB) as its window.
#ifndef DISC_ISAL_START_H
#define DISC_ISAL_START_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct inflate_state;  // ISA-L's decoder

namespace disc {

// A fresh decoder for raw deflate data (`crc_flag`: ISAL_DEFLATE, or
// ISAL_GZIP_NO_HDR to keep the output's CRC-32), after the `dict_size`
// bytes of `dict` (none: no window).
void isal_begin(inflate_state* state, int crc_flag, const unsigned char* dict, size_t dict_size);

// The decoder is to begin at bit `bit` of the data, `byte` being the data's
// byte that holds it: the bits of it from there on are put in the
// decoder's bit buffer, and its input goes on at first_byte(bit).
void isal_take_first_bits(inflate_state* state, uint64_t bit, unsigned char byte);

// The first byte to give a decoder begun at `bit`.
inline off_t first_byte(uint64_t bit) { return static_cast<off_t>((bit + 7) / 8); }

}  // namespace disc

#endif
