// Any bytes as the window index of a small gzip file of two members.  Reading
// must never fail but by giving no index; and an index it gives whose spans
// all match the file must be right: every checkpoint decodes, from its bit
// and with its window, to exactly the file's output up to the next.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "event_data.h"
#include "index/index_file.h"
#include "index/index_store.h"
#include "index_walker.h"
#include "test_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// The identity the corpus's indexes were made for: fixed, so that they
// stay valid wherever the file is written.
const disc::FileIdentity kIdentity{1, 2, 0, 3, 4, 5};

struct Fixture {
  disc_test::ScratchDir dir;
  std::string file = disc_test::gzip(disc::event_data(12000, 4), 6, false, 1) + disc_test::gzip("abcabcabc", 6);
  disc_test::IndexWalk walk;
  int fd = -1;
  disc::FileIdentity identity = kIdentity;
  Fixture() {
    identity.size = file.size();
    dir.write("f.gz", file);
    fd = open("f.gz", O_RDONLY);
    walk = disc_test::walk_gzip(file, identity, 3000);
    if (fd < 0 || !walk.index) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fixture;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  disc::IndexError error;
  const std::optional<disc::WindowIndex> index = disc::decode_index(bytes, fixture.identity, &error);
  if (!index) {
    if (error.code == disc::IndexError::Code::kNone || error.message.empty()) {
      std::fprintf(stderr, "no index, and no reason given\n");
      std::abort();
    }
    return 0;
  }
  for (size_t k = 0; k < index->checkpoints.size(); ++k)
    if (!disc::span_matches(fixture.fd, *index, k)) return 0;  // a user of it would stop here
  for (size_t k = 0; k < index->checkpoints.size(); ++k)
    if (!disc_test::decodes_from(fixture.file, *index, k, fixture.walk.output)) {
      std::fprintf(stderr, "checkpoint %zu passes its span check but is wrong\n", k);
      std::abort();
    }
  return 0;
}
