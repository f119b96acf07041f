// Any bytes as "disc.info", beside a few small data files.  The module must
// run to the end of the list, and deliver exactly the whole blocks of the
// entries that the list names in full and that can be read: worked out
// here independently, from the rules of the list format.
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_oracle.h"

namespace {

using disc_test::event_data;

struct Fixture {
  disc_test::ScratchDir dir;
  Fixture() {
    dir.write("p", event_data(3000, 1));
    dir.write("q", "x");
    dir.write("g.gz", disc_test::gzip(event_data(5000, 2)));
    dir.write("e", "");
    mkdir("d", 0755);
  }
};

std::vector<std::string> tokens(const std::string& text) {
  std::vector<std::string> result;
  std::string token;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') {
      if (!token.empty()) result.push_back(token);
      token.clear();
    } else {
      token += c;
    }
  }
  if (!token.empty()) result.push_back(token);
  return result;
}

// "%i" read the whole token, and the value fits an int.
bool whole_int(const std::string& token, long long* value) {
  errno = 0;
  char* end = nullptr;
  *value = std::strtoll(token.c_str(), &end, 0);
  return errno == 0 && end == token.c_str() + token.size() && *value >= INT_MIN && *value <= INT_MAX;
}

bool gzip_named(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  return name.compare(dot, 3, ".gz") == 0 || name.compare(dot, 3, ".GZ") == 0;
}

// The whole blocks that the list's readable entries hold, in order.
std::string expected_stream(const std::string& list) {
  const std::vector<std::string> t = tokens(list);
  long long count = 0;
  if (t.empty() || !whole_int(t[0], &count)) return "";
  std::string stream;
  for (long long entry = 0; entry < count; ++entry) {
    const size_t at = 1 + 2 * static_cast<size_t>(entry);
    long long size = 0;
    if (at + 1 >= t.size() || !whole_int(t[at + 1], &size)) break;  // the list stops here
    const std::string& name = t[at];
    struct stat st;
    if (name.size() > 255 || size < 1 || size > 65536 || name.find('\0') != std::string::npos ||
        stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
      continue;  // skipped, with a message
    stream += gzip_named(name) ? disc_test::zlib_reference(name, static_cast<int>(size)).blocks
                               : disc_test::whole_blocks(disc_test::read_file(name), static_cast<size_t>(size));
  }
  return stream;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fixture;
  const std::string list(reinterpret_cast<const char*>(data), size);
  if (list.find('/') != std::string::npos) return 0;  // names stay in the fixture's directory
  fixture.dir.write("disc.info", list);
  const std::string expected = expected_stream(list);
  // One-byte blocks of every byte the fixture holds, per entry, at most.
  const size_t max_blocks = (list.size() / 2 + 1) * (list.size() + 8000);
  const disc_fuzz::Delivery delivery = disc_fuzz::deliver(size % 2 ? 0x80 : 0, max_blocks);
  if (delivery.data != expected) disc_fuzz::fail("blocks other than the list's entries hold", delivery.out);
  return 0;
}
