// The exported layer: the C boundary of the module.  It drives one static
// instance of the module's logic and is the only place that ends the
// process.  The module is built with -fno-exceptions, so no exception can
// cross this boundary.
#include "disc.h"

#include <cstdlib>
#include <new>

#include "module/block_source.h"

#define DISC_EXPORT __attribute__((visibility("default")))

extern "C" {
// Zero-filled storage carried for the host; never touched here.
DISC_EXPORT unsigned char Myhist[196608];
DISC_EXPORT int exptdir;
DISC_EXPORT int shmid1;
DISC_EXPORT int nwrds;
DISC_EXPORT int guserui;
DISC_EXPORT int gdata;
DISC_EXPORT int myshare;
DISC_EXPORT int guserf;
DISC_EXPORT int guseri;
DISC_EXPORT int gusers;
DISC_EXPORT int gid;
DISC_EXPORT unsigned char ssinfo[77824];
DISC_EXPORT int ui;
DISC_EXPORT int gdblk_pos;
DISC_EXPORT int mult;
}

namespace {

// The module's state lives until the process ends: it is never destroyed,
// so a host may still call in from its own exit handlers.
union NeverDestroyed {
  NeverDestroyed() { new (&source) disc::BlockSource("disc.info", nullptr, nullptr, &debug_level); }
  ~NeverDestroyed() {}
  disc::BlockSource source;
};

NeverDestroyed module_state;

}  // namespace

extern "C" DISC_EXPORT char* get_block(long /*unused*/, int* new_file) {
  char* block = module_state.source.get_block(new_file);
  if (!block && module_state.source.list_missing()) std::exit(1);
  return block;
}

extern "C" DISC_EXPORT int isgzip(const char* name) { return module_state.source.isgzip(name); }
