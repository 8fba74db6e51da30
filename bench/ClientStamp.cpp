// The stand-in game client of the benchmark's installations: writes the
// moment it started, in seconds since the epoch, to client-started in the
// folder it runs in. A program of its own, not a shell script, so that the
// time a shell and date need to start does not count as the updater's.
#include <cstdio>
#include <ctime>

int main() {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
    return 1;
  }
  std::FILE* const file = std::fopen("client-started", "w");
  if (file == nullptr) {
    return 1;
  }
  const bool written =
      std::fprintf(file, "%lld.%09ld\n", static_cast<long long>(now.tv_sec), now.tv_nsec) > 0;
  return std::fclose(file) == 0 && written ? 0 : 1;
}
