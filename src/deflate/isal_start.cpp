/*
 * Resets an ISA-L decoder, then preloads a partial byte's bits; the reset must come first, as it
 * empties the bit buffer.
 */
#include "deflate/isal_start.h"

#include <isa-l/igzip_lib.h>

namespace disc {

void isal_begin(inflate_state* state, int crc_flag, const unsigned char* dict, size_t dict_size) {
  isal_inflate_init(state);
  state->crc_flag = static_cast<uint32_t>(crc_flag);
  if (dict_size) isal_inflate_set_dict(state, const_cast<unsigned char*>(dict), static_cast<uint32_t>(dict_size));
}

void isal_take_first_bits(inflate_state* state, uint64_t bit, unsigned char byte) {
  const unsigned shift = bit & 7;
  if (shift) {
    // Bit 13 gives shift 5: the byte's top 3 bits are buffered, and input resumes at byte 2.
    state->read_in = byte >> shift;
    state->read_in_length = static_cast<int32_t>(8 - shift);
  }
}

}  // namespace disc
