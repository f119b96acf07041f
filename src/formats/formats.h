// The compressed formats besides gzip that an entry may be decoded from:
// chosen by the name, like gzip, but only those that the user asks for in
// DISC_FORMATS (any other such file is delivered as it stands).  Which of
// them a build can decode depends on the libraries it found.
#ifndef DISC_FORMATS_FORMATS_H
#define DISC_FORMATS_FORMATS_H

#include <cstddef>
#include <memory>

#include "io/reader.h"
#include "io/streams.h"

namespace disc {

enum class Format { kNone, kZstd, kXz, kBzip2, kLz4 };

// A set of formats, one bit per Format.
using FormatSet = unsigned;
constexpr FormatSet format_bit(Format format) { return 1u << static_cast<int>(format); }

// "zstd", "xz", "bzip2" or "lz4"; "" for kNone.
const char* format_name(Format format);

// The format whose extension begins the last extension of `name` (from
// its last '.'): ".zst", ".xz", ".bz2" or ".lz4", all lower or all upper
// case, as for gzip's ".gz"; kNone for any other name.
Format format_marked(const char* name);

// The format an entry named `name` is decoded from when `asked` are the
// formats asked for: the one its name marks, if asked; else kNone, with
// *not_asked set to the format it marks (kNone for none).
Format format_decoded(const char* name, FormatSet asked, Format* not_asked);

// The formats this build can decode.
FormatSet formats_built();

// Reads a DISC_FORMATS value: a comma-separated list of format names, or
// "all" (every format built).  True when the whole value is such a list of
// formats this build can decode; *asked gets the formats of the items that
// are (for a value that is not valid, the valid ones among its items).
bool parse_formats(const char* setting, FormatSet* asked);

// The names of `formats`, separated by ", " ("none" for no format), in
// `text` of `size` bytes.
void format_list(FormatSet formats, char* text, size_t size);

// A reader of the accepted file `plain` that decodes `format` (one that the
// build has), taking over a duplicate of its descriptor (`plain` is
// closed), on up to `threads` threads where its file allows and the
// budget set with Reader::set_budget says it pays (0: in the caller's
// thread only).  Null when no reader can be set up.
std::unique_ptr<Reader> open_format_reader(Format format, PlainFile& plain, int threads);

}  // namespace disc

#endif
