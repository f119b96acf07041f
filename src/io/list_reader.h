// The list file's reader: the count, then one entry at a time, by the
// rules of the list format.  Used by the module and by disc-host, so that
// both read a list alike.
#ifndef DISC_LIST_READER_H
#define DISC_LIST_READER_H

#include <cstdio>
#include <string>

namespace disc {

constexpr int kMaxNameLength = 255;  // longest accepted file name

// True for the white space that separates the list's tokens: the C
// locale's, whatever locale the host has set.
bool is_list_space(int c);

// Reads the entry count: one integer token by the rules of C's "%i" (an
// optional sign, then hexadecimal after 0x or 0X, octal after a leading 0,
// decimal otherwise).  False when there is no token or it is not wholly
// such an integer that fits an int; *count is then unchanged.
bool read_list_count(FILE* list, int* count);

// One entry of the list: a name token and a block-size token.
struct ListEntry {
  enum Status {
    kRead,         // name and block size read
    kIncomplete,   // the list ended, or the block size is not an integer
    kNameTooLong,  // read, but the name has over kMaxNameLength characters
  };
  char fname[kMaxNameLength + 1] = "";  // the name, NUL-terminated; cut short if too long
  bool name_has_nul = false;            // the name token holds a NUL byte
  int blocksize = 0;                    // unchanged by an incomplete entry
};

// Reads the next entry into *entry.  `fname` is overwritten by whatever
// name token there is, also when the entry turns out incomplete.  When
// `whole_name` is not null it receives the whole name token, however long
// (empty when there is none).
ListEntry::Status read_list_entry(FILE* list, ListEntry* entry, std::string* whole_name = nullptr);

}  // namespace disc

#endif
