/*
 * A minimal host for the end-to-end tests, written in C against the public
 * header: loads the module with dlopen as a sort host does, defines and
 * exports debug_level, and calls get_block until it returns NULL (and once
 * more).  Its own records go to files, so that standard output is the
 * module's alone.
 *
 * usage: c_host MODULE DEBUG_WORDS BLOCKSIZE DATA_OUT LOG_OUT [NAME...]
 *   DEBUG_WORDS  comma-separated debug words, one per call (the last one
 *                holds for the calls after it), e.g. "0" or "0,128"
 *   BLOCKSIZE    bytes of each delivered block written to DATA_OUT
 *   LOG_OUT      one line per call: "block F" or "null F", F the new_file
 *                flag after the call (the host then clears it)
 *   NAME...      names passed to isgzip before the first call, logged as
 *                "isgzip NAME R"
 * Exit status: 0 after the run, 2 for a usage or load error, 3 when the
 * module never returns NULL or moves its buffer or changes its objects.
 * With C_HOST_EXIT_AFTER=N in the environment it calls exit(7) after the
 * Nth block, in the middle of the list.
 */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "disc.h"

int *debug_level;
static int debug_word;

struct object { const char *name; size_t size; };
static const struct object objects[] = {
    {"Myhist", sizeof Myhist}, {"exptdir", sizeof exptdir}, {"shmid1", sizeof shmid1},
    {"nwrds", sizeof nwrds},   {"guserui", sizeof guserui}, {"gdata", sizeof gdata},
    {"myshare", sizeof myshare}, {"guserf", sizeof guserf}, {"guseri", sizeof guseri},
    {"gusers", sizeof gusers}, {"gid", sizeof gid},         {"ssinfo", sizeof ssinfo},
    {"ui", sizeof ui},         {"gdblk_pos", sizeof gdblk_pos}, {"mult", sizeof mult},
};

/* 1 when every exported data object is present and all zero. */
static int objects_zero(void *module, FILE *log) {
  size_t i, j;
  for (i = 0; i < sizeof objects / sizeof objects[0]; ++i) {
    const unsigned char *bytes = (const unsigned char *)dlsym(module, objects[i].name);
    if (!bytes) {
      fprintf(log, "object %s missing\n", objects[i].name);
      return 0;
    }
    for (j = 0; j < objects[i].size; ++j) {
      if (bytes[j]) {
        fprintf(log, "object %s not zero\n", objects[i].name);
        return 0;
      }
    }
  }
  return 1;
}

/* The debug word for call `call` (from 0) out of the list `words`. */
static int word_for_call(const char *words, long call) {
  const char *p = words;
  char *end;
  long value = strtol(p, &end, 0);
  while (call-- > 0 && *end == ',') {
    p = end + 1;
    value = strtol(p, &end, 0);
  }
  return (int)value;
}

int main(int argc, char **argv) {
  void *module;
  disc_get_block_fn next_block;
  disc_isgzip_fn is_gzip;
  FILE *data, *log;
  long blocksize, call, max_calls = 1000000;
  char *first_block = NULL;
  int new_file = 0, i;
  const char *exit_after = getenv("C_HOST_EXIT_AFTER");

  if (argc < 6) {
    fprintf(stderr, "usage: c_host MODULE DEBUG_WORDS BLOCKSIZE DATA_OUT LOG_OUT [NAME...]\n");
    return 2;
  }
  blocksize = strtol(argv[3], NULL, 0);
  data = fopen(argv[4], "wb");
  log = fopen(argv[5], "w");
  if (!data || !log) {
    perror("c_host: output");
    return 2;
  }
  setvbuf(log, NULL, _IONBF, 0); /* the module may end the process */
  setvbuf(data, NULL, _IONBF, 0);
  debug_level = &debug_word;
  debug_word = word_for_call(argv[2], 0);

  module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    fprintf(stderr, "c_host: %s\n", dlerror());
    return 2;
  }
  /* POSIX's way to take a function from dlsym's object pointer. */
  *(void **)&next_block = dlsym(module, "get_block");
  *(void **)&is_gzip = dlsym(module, "isgzip");
  if (!next_block || !is_gzip) {
    fprintf(stderr, "c_host: function missing\n");
    return 2;
  }
  if (!objects_zero(module, log)) return 3;

  for (i = 6; i < argc; ++i) fprintf(log, "isgzip %s %d\n", argv[i], is_gzip(argv[i]));

  for (call = 0; call < max_calls; ++call) {
    char *block;
    debug_word = word_for_call(argv[2], call);
    block = next_block(0, &new_file);
    fprintf(log, "%s %d\n", block ? "block" : "null", new_file);
    new_file = 0;
    if (!block) break;
    if (!first_block) first_block = block;
    if (block != first_block) {
      fprintf(log, "buffer moved\n");
      return 3;
    }
    fwrite(block, 1, (size_t)blocksize, data);
    if (exit_after && call + 1 == strtol(exit_after, NULL, 10)) exit(7);
  }
  if (call == max_calls) {
    fprintf(log, "no end after %ld calls\n", max_calls);
    return 3;
  }
  debug_word = word_for_call(argv[2], call + 1);
  fprintf(log, "%s %d\n", next_block(0, &new_file) ? "block" : "null", new_file);
  if (!objects_zero(module, log)) return 3;
  return 0;
}
