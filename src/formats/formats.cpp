/*
 * A table with one row per format drives everything here: its name, its extensions and the
 * functions that make its decoder and its units. A setting's text becomes a set of bits, an
 * entry's name is matched to a row and tested against that set, and the format found picks the
 * reader to open. A row whose decoder maker is null still has its name recognised, but cannot be
 * asked for or opened.
 */
#include "formats/formats.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "base/tuning.h"
#include "formats/decoding_reader.h"
#include "formats/unit_reader.h"
#ifdef DISC_HAVE_LZ4
#include "formats/lz4_units.h"
#endif
#ifdef DISC_HAVE_XZ
#include "formats/xz_threads.h"
#endif

namespace disc {
namespace {

struct FormatInfo {
  Format format;
  const char* name;
  const char* lower;  // the extension a name's last one begins with
  const char* upper;
  std::unique_ptr<Decoder> (*make)();  // null: not in this build
  std::unique_ptr<UnitFormat> (*units)();  // units that decode on their own, for threads (null: none)
};

// A format whose library the build lacks has no decoder.
#ifndef DISC_HAVE_ZSTD
#define make_zstd_decoder nullptr
#define make_zstd_units nullptr
#endif
#ifndef DISC_HAVE_XZ
// No macro for units here: the xz row holds null there in every build, as its threads have their
// own path in open_format_reader.
#define make_xz_decoder nullptr
#endif
#ifndef DISC_HAVE_BZIP2
#define make_bzip2_decoder nullptr
#define make_bzip2_units nullptr
#endif
#ifndef DISC_HAVE_LZ4
#define make_lz4_decoder nullptr
#define make_lz4_units nullptr
#endif

// The order of the rows is the order in which format_list writes the names.
const FormatInfo kFormats[] = {
    {Format::kZstd, "zstd", ".zst", ".ZST", make_zstd_decoder, make_zstd_units},
    {Format::kXz, "xz", ".xz", ".XZ", make_xz_decoder, nullptr},
    {Format::kBzip2, "bzip2", ".bz2", ".BZ2", make_bzip2_decoder, make_bzip2_units},
    {Format::kLz4, "lz4", ".lz4", ".LZ4", make_lz4_decoder, make_lz4_units},
};

const FormatInfo* info(Format format) {
  for (const FormatInfo& f : kFormats)
    if (f.format == format) return &f;
  return nullptr;
}

}  // namespace

const char* format_name(Format format) {
  const FormatInfo* f = info(format);
  return f ? f->name : "";
}

Format format_marked(const char* name) {
  const char* ext = std::strrchr(name, '.');
  if (!ext) return Format::kNone;
  // Only the start of the extension is compared, so "a.zst-old" marks zstd, while "a.zst.1" (last
  // extension ".1") and "a.Zst" mark nothing.
  for (const FormatInfo& f : kFormats)
    if (std::strncmp(ext, f.lower, std::strlen(f.lower)) == 0 || std::strncmp(ext, f.upper, std::strlen(f.upper)) == 0)
      return f.format;
  return Format::kNone;
}

Format format_decoded(const char* name, FormatSet asked, Format* not_asked) {
  const Format marked = format_marked(name);
  const bool decoded = (asked & format_bit(marked)) != 0;
  *not_asked = decoded ? Format::kNone : marked;
  return decoded ? marked : Format::kNone;
}

FormatSet formats_built() {
  FormatSet built = 0;
  for (const FormatInfo& f : kFormats)
    if (f.make) built |= format_bit(f.format);
  return built;
}

bool parse_formats(const char* setting, FormatSet* asked) {
  *asked = 0;
  bool valid = true;
  // At a comma, `item` is left on it and the loop's ++item steps past it. "zstd,foo,xz" gives 2 |
  // 4 = 6 and false; an empty item, as after a trailing comma, is not valid either.
  for (const char* item = setting;; ++item) {
    const char* end = std::strchr(item, ',');
    const size_t length = end ? static_cast<size_t>(end - item) : std::strlen(item);
    FormatSet these = 0;
    if (length == 3 && std::strncmp(item, "all", 3) == 0) these = formats_built();
    for (const FormatInfo& f : kFormats)
      if (f.make && std::strlen(f.name) == length && std::strncmp(item, f.name, length) == 0) these = format_bit(f.format);
    if (!these) valid = false;
    *asked |= these;
    if (!end) break;
    item = end;
  }
  return valid;
}

void format_list(FormatSet formats, char* text, size_t size) {
  size_t at = 0;
  text[0] = '\0';
  for (const FormatInfo& f : kFormats)
    if (formats & format_bit(f.format) && at < size) {
      const int n = std::snprintf(text + at, size - at, "%s%s", at ? ", " : "", f.name);
      if (n > 0) at += static_cast<size_t>(n);
    }
  if (at == 0) std::snprintf(text, size, "none");
}

std::unique_ptr<Reader> open_format_reader(Format format, PlainFile& plain, int threads) {
  const FormatInfo* f = info(format);
  if (!f || !f->make) return nullptr;
#ifdef DISC_HAVE_XZ
  // An xz file that threads could cut; any other is read in order.
  struct stat st;
  // The order matters: st is filled before its size is used, and `plain` is released only once
  // every test has passed, so that otherwise the readers below still get it.
  if (format == Format::kXz && threads >= kMinParallelThreads && fstat(plain.fd(), &st) == 0 &&
      xz_blocks_for_threads(plain.fd(), st.st_size))
    return open_xz_threads_reader(plain.release(), st.st_size, threads);
#endif
  if (threads > 0 && f->units) return open_unit_reader(plain, f->make, f->units(), threads);
  return DecodingReader::adopt(plain, f->make());
}

}  // namespace disc
