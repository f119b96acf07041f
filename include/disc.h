/*
 * disc: a block-source module.
 *
 * A host loads the module at run time (dlopen) and calls get_block() once
 * per block.  The list file "disc.info" in the host's working directory
 * names the data files, their order and each one's block size; gzip files
 * (by name, see isgzip) are delivered decompressed.  Messages go to
 * standard output; the trace is on while bit 7 (0x80) of the host's debug
 * word is set.
 *
 * What a host must do:
 *   - define `int *debug_level`, pointing at its debug word whenever the
 *     module is called, and export it from the executable so that the
 *     module can resolve it at load time (link the host with -rdynamic);
 *   - call the module from one thread, one call at a time;
 *   - clear the new_file flag itself after acting on it.
 *
 * This header is valid C and C++.
 */
#ifndef DISC_H
#define DISC_H

/* The version of this header and of the module built with it. */
#define DISC_VERSION_MAJOR 1
#define DISC_VERSION_MINOR 0
#define DISC_VERSION_PATCH 0
#define DISC_VERSION_STRING "1.0.0"

#ifdef __cplusplus
extern "C" {
#endif

/* Defined by the host: the address of its debug word.  The module reads
 * the pointer and the word afresh at every trace point. */
extern int *debug_level;

/*
 * Returns the module's one 65536-byte block buffer holding the next whole
 * block of the listed files (exactly that entry's block size of fresh
 * bytes), or NULL once the list is finished; every later call returns NULL
 * too.  The block stays valid until the next call.  `unused` is ignored.
 * `new_file` must not be NULL: 1 is stored there each time a list entry is
 * started, and never 0.  Missing, empty and unreadable files are reported
 * on standard output and skipped.  If "disc.info" cannot be opened the
 * process ends with exit status 1.
 */
char *get_block(long unused, int *new_file);

/*
 * Returns 1 when `name` marks a gzip-compressed file (its last extension,
 * from the last "." of the whole name, begins with ".gz" or ".GZ"), 0
 * otherwise.  Looks at the name only; `name` must be a NUL-terminated
 * string and is not changed.
 */
int isgzip(const char *name);

/*
 * The types of get_block and isgzip, for the pointers a host takes from
 * dlsym.  POSIX's way to store dlsym's object pointer in one:
 *     disc_get_block_fn next_block;
 *     *(void **)&next_block = dlsym(module, "get_block");
 */
typedef char *(*disc_get_block_fn)(long unused, int *new_file);
typedef int (*disc_isgzip_fn)(const char *name);

/* Zero-filled storage carried for the host; the module never touches it. */
extern unsigned char Myhist[196608];
extern int exptdir;
extern int shmid1;
extern int nwrds;
extern int guserui;
extern int gdata;
extern int myshare;
extern int guserf;
extern int guseri;
extern int gusers;
extern int gid;
extern unsigned char ssinfo[77824];
extern int ui;
extern int gdblk_pos;
extern int mult;

#ifdef __cplusplus
}
#endif

#endif /* DISC_H */
