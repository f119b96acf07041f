// A damaged member read again with zlib's engine: zlib's verdict on it
// depends on the fill its inflate finds the fault in, and its reasons are
// finer than ISA-L's.
#include "gzip/gzip_stream_state.h"

#include <unistd.h>

namespace disc {

bool GzipStream::State::read_again_with_zlib() {
  const int isal_err = err;
  const char* isal_msg = msg;
  const unsigned delivered = fills;
  const size_t start = static_cast<size_t>(member_file_pos - member_offset);
  if (!begin_zlib() || pread_fully(fd, in, start, member_offset) != static_cast<ssize_t>(start) ||
      ::lseek(fd, member_file_pos, SEEK_SET) != member_file_pos) {
    set_error(isal_err, isal_msg);
    return isal_err == Z_BUF_ERROR;  // cut short: what ISA-L decoded is delivered
  }
  next_in = in;
  avail_in = start;
  file_pos = member_file_pos;
  eof = member_eof;
  err = Z_OK;
  msg = nullptr;
  go(How::kZlib);
  for (fills = 0; fills < delivered;) {
    if (!decode_with_zlib()) return false;  // zlib's verdict on delivered data
    if (how != How::kZlib || err != Z_OK || have != kOutSize) break;
  }
  have = 0;
  if (fills != delivered || how != How::kZlib || err != Z_OK ||
      (delivered && zlib.adler != fill_crc)) {  // not the data that was delivered
    set_error(isal_err, isal_msg);
    avail_in = 0;  // and nothing more is read
    eof = true;
    go(How::kLook);
    return isal_err == Z_BUF_ERROR;
  }
  // zlib's gzread looks for more only while the file has input left: it
  // ends here, as at a clean end, when the last fill used up the file
  // (even if the member was cut short).
  if (eof && avail_in == 0) return true;
  return decode_with_zlib();
}

}  // namespace disc
