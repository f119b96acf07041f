// The gzip room's face to the rest of the module: a Reader over an entry,
// its bytes as they stand or its gzip data decoded.
#ifndef DISC_GZIP_OPEN_READER_H
#define DISC_GZIP_OPEN_READER_H

#include <memory>
#include <string>

#include "io/reader.h"
#include "io/streams.h"

namespace disc {

// A reader for the accepted file `plain`: its bytes, taking the file over,
// or when `compressed` its data decoded by `gzip_reader`, which takes
// the descriptor over (`plain` is left closed).  With `threads` over
// 1, the ISA-L reader decodes a large member on that many threads.  With
// `index_dir` not empty, the ISA-L reader keeps and uses the file's window
// index there, the file being `path` (absolute).  Null when no reader can
// be set up.
std::unique_ptr<Reader> open_reader(PlainFile& plain, bool compressed, GzipReader gzip_reader, int threads = 1,
                                    const std::string& index_dir = std::string(), const std::string& path = std::string());

// Memory that readers keep for the next entry (the parallel decoder's
// buffers) is given back.
void release_reader_memory();

}  // namespace disc

#endif
