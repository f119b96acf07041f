#include "io/list_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace disc {
namespace {

// Skips white space; returns the first character of the next token, or EOF.
int token_start(FILE* in) {
  int c;
  do c = getc_unlocked(in);
  while (c != EOF && is_list_space(c));
  return c;
}

// Reads one integer token by the rules of the "%i" conversion (an optional
// sign, then hexadecimal after 0x or 0X, octal after a leading 0, decimal
// otherwise), one character at a time so that any length of token is
// judged as a whole.
class IntToken {
 public:
  void feed(int c) {
    if (bad_) return;
    const bool at_start = chars_ == 0;
    ++chars_;
    if (at_start && (c == '+' || c == '-')) {
      negative_ = c == '-';
      return;
    }
    if (base_ == 0) {  // the first character after the sign
      base_ = c == '0' ? 8 : 10;
      if (c == '0') {
        digits_ = 1;  // "0" alone is zero
        lone_zero_ = true;
        return;
      }
    } else if (lone_zero_ && (c == 'x' || c == 'X')) {
      base_ = 16;
      digits_ = 0;  // "0x" needs a hexadecimal digit after it
      lone_zero_ = false;
      return;
    }
    lone_zero_ = false;
    const int digit = digit_value(c);
    if (digit < 0 || digit >= base_) {
      bad_ = true;
      return;
    }
    ++digits_;
    magnitude_ = magnitude_ * base_ + digit;
    if (magnitude_ > kLimit) magnitude_ = kLimit;  // saturate: too big already
  }

  // True when the whole token was one integer that fits an int.
  bool value(int* out) const {
    if (bad_ || digits_ == 0) return false;
    if (magnitude_ > (negative_ ? kMagnitudeOfMin : kMagnitudeOfMax)) return false;
    const int64_t v = negative_ ? -static_cast<int64_t>(magnitude_) : static_cast<int64_t>(magnitude_);
    *out = static_cast<int>(v);
    return true;
  }

 private:
  static int digit_value(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  static constexpr uint64_t kMagnitudeOfMax = 2147483647u;
  static constexpr uint64_t kMagnitudeOfMin = 2147483648u;
  static constexpr uint64_t kLimit = kMagnitudeOfMin + 1;

  int chars_ = 0;           // characters fed so far (only zero matters)
  bool negative_ = false;   // a "-" came first
  int base_ = 0;            // 0 until the first character after the sign
  bool lone_zero_ = false;  // so far just a leading "0": "x" may follow
  int digits_ = 0;          // digits of the number proper
  bool bad_ = false;        // a character that cannot belong
  uint64_t magnitude_ = 0;  // absolute value, saturated at kLimit
};

// Reads an integer token into *out; false when there is no token or it is
// not wholly an integer that fits an int.
bool read_int(FILE* in, int* out) {
  int c = token_start(in);
  if (c == EOF) return false;
  IntToken token;
  for (; c != EOF && !is_list_space(c); c = getc_unlocked(in)) token.feed(c);
  return token.value(out);
}

// Reads a name token, keeping at most `capacity - 1` characters and a NUL
// (and all of it in *whole, when not null); returns its full length, or -1
// when the list has no more tokens.
long read_name(FILE* in, char* name, long capacity, std::string* whole) {
  if (whole) whole->clear();
  int c = token_start(in);
  if (c == EOF) return -1;
  long length = 0;
  for (; c != EOF && !is_list_space(c); c = getc_unlocked(in), ++length) {
    if (length < capacity - 1) name[length] = static_cast<char>(c);
    if (whole) whole->push_back(static_cast<char>(c));
  }
  name[length < capacity - 1 ? length : capacity - 1] = '\0';
  return length;
}

}  // namespace

bool is_list_space(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool read_list_count(FILE* list, int* count) { return read_int(list, count); }

ListEntry::Status read_list_entry(FILE* list, ListEntry* entry, std::string* whole_name) {
  const long length = read_name(list, entry->fname, sizeof entry->fname, whole_name);
  int size = 0;
  if (length < 0 || !read_int(list, &size)) return ListEntry::kIncomplete;
  entry->blocksize = size;
  entry->name_has_nul =
      static_cast<long>(std::strlen(entry->fname)) < std::min(length, static_cast<long>(kMaxNameLength));
  return length > kMaxNameLength ? ListEntry::kNameTooLong : ListEntry::kRead;
}

}  // namespace disc
