// What went wrong with a window index: a code to act on and a message to
// show.  No index is never a fault of the read: the file is decoded as if
// there were none.
#ifndef DISC_INDEX_INDEX_ERROR_H
#define DISC_INDEX_INDEX_ERROR_H

#include <string>

namespace disc {

struct IndexError {
  enum class Code {
    kNone,
    kNotBuilt,    // the reading did not give a whole index (see the builder's contract)
    kMissing,     // no index for this file in the directory
    kUnreadable,  // the index file cannot be opened or read
    kTooLarge,    // larger than any index of this file can be
    kCut,         // shorter than its own layout says
    kMagic,       // not an index file
    kVersion,     // an index of another layout version
    kChecksum,    // its CRC-32 does not match: damaged
    kIdentity,    // the index of another file, or of this one before it changed
    kMalformed,   // its fields break the layout's rules
    kDirectory,   // the index directory cannot be used
    kWrite,       // the index could not be written
  };
  Code code = Code::kNone;
  std::string message;  // what went wrong, for a warning line

  static IndexError of(Code code, std::string message) { return IndexError{code, std::move(message)}; }
};

}  // namespace disc

#endif
