// A gzip member's header and trailer, read as zlib's inflate reads them: a
// byte at a time, so that the input may end anywhere, with zlib's texts
// for their faults.  ISA-L's engine decodes the deflate data between them.
#ifndef DISC_GZIP_MEMBER_H
#define DISC_GZIP_MEMBER_H

#include <cstddef>
#include <cstdint>

#include "gzip/gzip_framing.h"

namespace disc {

class MemberFraming {
 public:
  enum Result { kMore, kDone, kFault };

  // Takes header bytes from *next, *avail of them, moving both on: kDone
  // once the header is whole, kFault (fault() tells which) when it is
  // damaged, kMore when it needs more bytes.
  Result read_header(const unsigned char** next, size_t* avail);
  // The first trailer bytes, `count` of them, that the deflate decoder read
  // past the end of its data: the low bytes of `bits`.
  void take_trailer_bytes(uint64_t bits, unsigned count);
  // Takes trailer bytes as read_header() takes header bytes, and checks
  // them against the member's output, its CRC-32 and its length modulo
  // 2^32: as zlib, the CRC as soon as its 4 bytes are in, then the length
  // as soon as its 4 are.
  Result read_trailer(const unsigned char** next, size_t* avail, uint32_t crc, uint32_t length);
  const char* fault() const { return fault_; }

 private:
  enum class Field { kFixed, kExtraLength, kExtra, kName, kComment, kHeaderCrc };
  Field field_after(Field done) const;
  Result failed(const char* text) {
    fault_ = text;
    return kFault;
  }

  // The header, read a byte at a time.
  Field field_ = Field::kFixed;
  unsigned char fixed_[10] = {};  // ID1 ID2 CM FLG MTIME(4) XFL OS
  unsigned fixed_length_ = 0;
  unsigned extra_left_ = 0;       // FEXTRA bytes still to skip
  unsigned length_bytes_ = 0;     // bytes of XLEN or HCRC read
  unsigned stored_crc_ = 0;       // HCRC as read
  unsigned long header_crc_ = 0;  // CRC-32 of the header bytes so far

  // The trailer: CRC-32 and length of the data.
  unsigned char trailer_[kTrailerSize] = {};
  unsigned trailer_length_ = 0;
  bool crc_checked_ = false;

  const char* fault_ = nullptr;  // zlib's text for the fault found
};

}  // namespace disc

#endif
