#pragma once
// An advisory lock (flock) on a folder, held for a scope. The window and
// obrelinctl are separate processes that read-modify-write the same journal
// files; a mutex only orders the threads of one of them. Locking the folder
// itself leaves no lock file beside the data.

#include <chrono>
#include <filesystem>

namespace obrelin::file_lock {

class Guard {
 public:
  // Waits up to `wait` for the lock. When it cannot be had in time (or the
  // lock file cannot be opened) the guard holds nothing and the caller goes
  // on: a journal line must never hang the program. Each guard is its own
  // open of the folder, so two threads of one process exclude each other too.
  explicit Guard(const std::filesystem::path& folder, std::chrono::milliseconds wait = std::chrono::milliseconds(5000));
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace obrelin::file_lock
