#pragma once
// Advisory locks held for a scope. The window and obrelinctl are separate
// processes that read-modify-write the same journal files and drive the same
// tunnel; a mutex only orders the threads of one of them.

#include <chrono>
#include <cstdint>
#include <filesystem>

namespace obrelin::file_lock {

class Guard {
 public:
  // A lock on a folder. On Linux the folder itself is locked (flock), which
  // leaves no lock file beside the data; Windows cannot lock a folder, so a
  // hidden ".lock" file inside it stands for it there.
  //
  // Waits up to `wait` for the lock. When it cannot be had in time (or the
  // lock cannot be opened) the guard holds nothing and the caller goes on:
  // a journal line must never hang the program. Each guard is its own open,
  // so two threads of one process exclude each other too.
  explicit Guard(const std::filesystem::path& folder, std::chrono::milliseconds wait = std::chrono::milliseconds(5000));

  // A lock on a file of its own, created owner-only when missing and never
  // opened through a link planted under its name.
  struct OnFile {};
  Guard(OnFile, const std::filesystem::path& file, std::chrono::milliseconds wait,
        std::chrono::milliseconds poll = std::chrono::milliseconds(50));

  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  bool held() const { return handle_ != -1; }
  // Another holder kept the lock past the wait. False when the lock could
  // not be taken at all (no lock file possible), which blocks nobody.
  bool busy() const { return busy_; }

 private:
  void acquire(std::intptr_t opened, std::chrono::milliseconds wait, std::chrono::milliseconds poll);

  std::intptr_t handle_ = -1;  // a file descriptor, or the file's HANDLE on Windows
  bool busy_ = false;
};

}  // namespace obrelin::file_lock
