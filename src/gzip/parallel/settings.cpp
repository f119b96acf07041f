/*
 * Holds one settings object for the whole process and derives sizes from it, a zero field
 * selecting the built-in default.
 */
#include "gzip/parallel/settings.h"

namespace disc {
namespace {

ParallelSettings settings_for_tests;

}  // namespace

void set_parallel_settings(ParallelSettings settings) { settings_for_tests = settings; }

const ParallelSettings& parallel_settings() { return settings_for_tests; }

// A chunk set to 128 KiB gives 512 KiB; zero gives 2 MiB.
size_t parallel_threshold() { return settings_for_tests.chunk ? 4 * settings_for_tests.chunk : kSmallestMember; }

size_t output_capacity() { return settings_for_tests.output ? settings_for_tests.output : kDefaultOutput; }

size_t piece_size() { return settings_for_tests.piece ? settings_for_tests.piece : kPiece; }

}  // namespace disc
