// For the measurement only (bench/small-files.sh): loaded into the updater
// with LD_PRELOAD, it turns every request to put data on the disk into a
// no-op, so that a run shows what the program itself costs beside what the
// disk's flushes cost. Never part of the program.
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

extern "C" {

int fsync(int /*fd*/) {
  return 0;
}

int fdatasync(int /*fd*/) {
  return 0;
}

int syncfs(int /*fd*/) {
  return 0;
}

int sync_file_range(int /*fd*/, off64_t /*offset*/, off64_t /*count*/, unsigned int /*flags*/) {
  return 0;
}

}  // extern "C"
