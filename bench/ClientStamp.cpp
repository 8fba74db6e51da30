// The stand-in game client of the benchmark's installations: writes the
// moment it started, in seconds since the epoch, to client-started in the
// folder it runs in. A program of its own, not a shell script, so that the
// time a shell and date need to start does not count as the updater's.
// Built for Linux and for Windows (bench/windows).
#include <chrono>
#include <cstdio>

int main() {
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::FILE* const file = std::fopen("client-started", "w");
  if (file == nullptr) {
    return 1;
  }
  const bool written = std::fprintf(file, "%lld.%09lld\n", static_cast<long long>(now / 1000000000),
                                    static_cast<long long>(now % 1000000000)) > 0;
  return std::fclose(file) == 0 && written ? 0 : 1;
}
