// What the fuzz targets hold the module to, and how they run it.
#ifndef DISC_FUZZ_ORACLE_H
#define DISC_FUZZ_ORACLE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "test_support.h"

namespace disc_fuzz {

// A broken promise: say which, and crash so that the fuzzer keeps the input.
[[noreturn]] inline void fail(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "disc fuzz: %s\n%s\n", what, detail.c_str());
  std::abort();
}

// Everything one module lifetime delivered from "disc.info", to the end of
// the list.  More than `max_blocks` blocks means the module invents
// blocks or never ends.
struct Delivery {
  std::string data;   // the blocks, one after another
  size_t blocks = 0;
  std::string out;    // the module's messages
};

inline Delivery deliver(int debug_word, size_t max_blocks) {
  disc_test::Session session(debug_word);
  Delivery delivery;
  int new_file = 0;
  while (const char* block = session.source().get_block(&new_file)) {
    if (++delivery.blocks > max_blocks) fail("more blocks than the list's files hold");
    delivery.data.append(block, static_cast<size_t>(session.source().blocksize()));
  }
  if (session.source().get_block(&new_file)) fail("a block after the end of the list");
  delivery.out = session.out();
  return delivery;
}

}  // namespace disc_fuzz

// The entry point every target defines, for libFuzzer or the replay.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

#endif
