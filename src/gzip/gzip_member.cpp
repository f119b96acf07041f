/*
 * Steps through a gzip member's header and trailer, keeping its place between calls so that either
 * may arrive in pieces. In the header, FLG picks which fields follow, and a running CRC covers the
 * bytes that an optional header CRC is checked against. Trailer bytes come first from what the
 * deflate decoder read too far, then from the input, and are compared with the caller's CRC and
 * length.
 */
#include "gzip/gzip_member.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace disc {

// Falling through passes over the fields that FLG leaves out: with FLG 0x18, kFixed leads to
// kName, then kComment, then kHeaderCrc.
MemberFraming::Field MemberFraming::field_after(Field done) const {
  const unsigned flags = fixed_[3];
  switch (done) {
    case Field::kFixed: if (flags & kFlagExtra) return Field::kExtraLength; [[fallthrough]];
    case Field::kExtra: if (flags & kFlagName) return Field::kName; [[fallthrough]];
    case Field::kName: if (flags & kFlagComment) return Field::kComment; [[fallthrough]];
    case Field::kComment: return Field::kHeaderCrc;
    default: return done;
  }
}

MemberFraming::Result MemberFraming::read_header(const unsigned char** next, size_t* avail) {
  while (*avail) {
    const unsigned char byte = **next;
    if (field_ == Field::kHeaderCrc) {
      // This byte already belongs to the deflate data, so it stays in the input.
      if (!(fixed_[3] & kFlagHeaderCrc)) return kDone;
      stored_crc_ |= static_cast<unsigned>(byte) << (8 * length_bytes_);
      ++*next, --*avail;
      if (++length_bytes_ < 2) continue;
      return stored_crc_ == (header_crc_ & 0xffff) ? kDone : failed("header crc mismatch");
    }
    header_crc_ = crc32(header_crc_, *next, 1);
    ++*next, --*avail;
    switch (field_) {
      case Field::kFixed:
        fixed_[fixed_length_++] = byte;
        if (fixed_length_ == 4) {
          if (fixed_[2] != Z_DEFLATED) return failed("unknown compression method");
          if (fixed_[3] & kFlagsReserved) return failed("unknown header flags set");
        }
        if (fixed_length_ == sizeof fixed_) field_ = field_after(Field::kFixed);
        break;
      case Field::kExtraLength:
        extra_left_ |= static_cast<unsigned>(byte) << (8 * length_bytes_);
        if (++length_bytes_ == 2) {
          // Zeroed because the header CRC counts its two bytes with it too.
          length_bytes_ = 0;
          // An XLEN of zero must pass over kExtra, whose decrement would wrap extra_left_ around.
          field_ = extra_left_ ? Field::kExtra : field_after(Field::kExtra);
        }
        break;
      case Field::kExtra:
        if (--extra_left_ == 0) field_ = field_after(Field::kExtra);
        break;
      case Field::kName:
      case Field::kComment:
        if (byte == 0) field_ = field_after(field_);
        break;
      case Field::kHeaderCrc:
        break;
    }
  }
  // Without a header CRC, the header may end exactly where the input does.
  return field_ == Field::kHeaderCrc && !(fixed_[3] & kFlagHeaderCrc) ? kDone : kMore;
}

void MemberFraming::take_trailer_bytes(uint64_t bits, unsigned count) {
  for (unsigned i = 0; i < count && trailer_length_ < sizeof trailer_; ++i)
    trailer_[trailer_length_++] = static_cast<unsigned char>(bits >> (8 * i));
}

MemberFraming::Result MemberFraming::read_trailer(const unsigned char** next, size_t* avail, uint32_t crc,
                                                  uint32_t length) {
  // With 3 bytes already taken from the decoder, at most 5 are copied here.
  const size_t n = std::min(*avail, sizeof trailer_ - trailer_length_);
  std::memcpy(trailer_ + trailer_length_, *next, n);
  trailer_length_ += static_cast<unsigned>(n);
  *next += n;
  *avail -= n;
  if (!crc_checked_ && trailer_length_ >= 4) {
    crc_checked_ = true;
    if (trailer_crc_field(trailer_) != crc) return failed("incorrect data check");
  }
  if (trailer_length_ < sizeof trailer_) return kMore;
  return trailer_length_field(trailer_) == length ? kDone : failed("incorrect length check");
}

}  // namespace disc
