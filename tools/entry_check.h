// disc-host: what an entry's first bytes say it holds, and --check's look
// at each entry of a list without reading its data.  The module decides
// an entry's format by its name alone; these tell the user where the name
// and the data disagree.
#ifndef DISC_ENTRY_CHECK_H
#define DISC_ENTRY_CHECK_H

#include <string>

#include "entry_table.h"
#include "formats/formats.h"
#include "list_parts.h"

namespace disc_host {

constexpr size_t kMagicBytes = 6;  // the longest magic number looked for (xz's)

// The note on a file whose name marks gzip but whose data is not gzip's.
constexpr char kNotGzip[] = "its name marks gzip, but its first bytes are not gzip's: delivered as it stands";

// The compressed format whose magic number `head` (an entry's first
// bytes) begins with: "gzip", "zstd", "xz", "bzip2", "lz4", or "" for none.
std::string magic_format(const std::string& head);

// Why an entry named `name`, delivered as it stands (not decoded), whose
// first bytes are `head`, reaches the host compressed: "zstd not asked for
// (-F zstd)" when only DISC_FORMATS left its format out (and *not_asked
// gets "zstd"), or "zstd data, but its name does not end in .zst"; "" when
// `head` begins no compressed format.  `asked`: the formats decoded.
std::string delivered_compressed(const std::string& name, const std::string& head, disc::FormatSet asked,
                                 std::string* not_asked);

// The formats that the module decodes besides gzip, as it reads
// DISC_FORMATS (the valid items of a value that is not valid).
disc::FormatSet asked_formats();

// What a run would make of entry `index` (from 0) of `listing`, told from
// the list, the file's attributes and its first bytes, without reading its
// data: skipped, not present, empty or read as the module would decide;
// a directory as the read error a run gives; a file whose first bytes are
// not the format its name asks for as a read error; data delivered
// compressed as FinishedEntry::compressed.  A file that is not a regular
// one is not opened (a FIFO would wait for a writer): a note says so.
FinishedEntry check_entry(const Listing& listing, size_t index, disc::FormatSet asked);

// The first bytes of the regular file `name`, for a loaded module's
// entries, which disc-host does not see one by one: "" when it is no
// regular file or cannot be read.
std::string file_head(const std::string& name);

}  // namespace disc_host

#endif
