// Preloaded into the real program by a GUI test: logs every change the
// program makes to its environment, with the number of threads the process
// has at that moment, one line each ("setenv NAME THREADS") to the file
// named by VARO_ENV_WRITE_LOG. Never part of the program.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The log's path, taken once when the library is loaded, before the
// program runs.
std::string& LogPath() {
  static std::string path;
  return path;
}

__attribute__((constructor)) void TakeLogPath() {
  const char* const path = std::getenv("VARO_ENV_WRITE_LOG");  // NOLINT(concurrency-mt-unsafe)
  if (path != nullptr) {
    LogPath() = path;
  }
}

int Threads() {
  std::FILE* const status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) {
    return -1;
  }
  int threads = -1;
  char line[256];
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, "Threads:", 8) == 0) {
      threads = std::atoi(line + 8);
      break;
    }
  }
  std::fclose(status);
  return threads;
}

void Note(const char* call, const char* assignment) {
  if (LogPath().empty()) {
    return;
  }
  const char* const end = std::strchr(assignment, '=');
  const std::string name = end != nullptr ? std::string(assignment, end) : std::string(assignment);
  const std::string line = std::string(call) + " " + name + " " + std::to_string(Threads()) + "\n";
  const int file = ::open(LogPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (file >= 0) {
    [[maybe_unused]] const ssize_t written = ::write(file, line.data(), line.size());
    ::close(file);
  }
}

template <class Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int setenv(const char* name, const char* value, int overwrite) {
  static const auto next = Next<int (*)(const char*, const char*, int)>("setenv");
  Note("setenv", name);
  return next(name, value, overwrite);
}

int unsetenv(const char* name) {
  static const auto next = Next<int (*)(const char*)>("unsetenv");
  Note("unsetenv", name);
  return next(name);
}

int putenv(char* assignment) {
  static const auto next = Next<int (*)(char*)>("putenv");
  Note("putenv", assignment);
  return next(assignment);
}

}  // extern "C"
