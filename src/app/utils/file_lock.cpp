/*
 * Takes an exclusive lock on a file or a folder and holds it for the life of a Guard. Each
 * platform supplies the opening, a single attempt that does not block, and the release, all on one
 * integer handle type; acquire repeats the attempt until it succeeds, fails or runs out of time. A
 * timeout sets busy_, which a failed open or attempt does not. The destructor releases only what
 * acquire stored in handle_.
 */
#include "app/utils/file_lock.h"

#include <cerrno>
#include <thread>

#ifdef _WIN32
#include "app/utils/win32_posix.h"
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace obrelin::file_lock {
namespace {

// Also what POSIX open() returns on failure, so its result is passed on unconverted.
constexpr std::intptr_t NONE = -1;

enum class Attempt { locked, busy, failed };

#ifdef _WIN32
HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

std::intptr_t open_file(const fs::path& file) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link as itself, refused below.
  const HANDLE h =
      ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return NONE;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    ::CloseHandle(h);
    return NONE;
  }
  return reinterpret_cast<std::intptr_t>(h);
}

// Here the lock sits on a hidden file inside the folder, created when missing; the POSIX half
// locks the folder itself and adds nothing to it.
std::intptr_t open_folder(const fs::path& folder) { return open_file(folder / ".lock"); }

Attempt try_lock(std::intptr_t h) {
  OVERLAPPED whole{};
  if (::LockFileEx(as_handle(h), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole))
    return Attempt::locked;
  return ::GetLastError() == ERROR_LOCK_VIOLATION ? Attempt::busy : Attempt::failed;
}

void release(std::intptr_t h) {
  // The system frees a closed handle's locks only when it gets round to it;
  // the next caller should not have to wait for that.
  OVERLAPPED whole{};
  ::UnlockFileEx(as_handle(h), 0, MAXDWORD, MAXDWORD, &whole);
  ::CloseHandle(as_handle(h));
}

void close_unlocked(std::intptr_t h) { ::CloseHandle(as_handle(h)); }
#else
std::intptr_t open_file(const fs::path& file) {
  return ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

std::intptr_t open_folder(const fs::path& folder) {
  return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

Attempt try_lock(std::intptr_t fd) {
  if (::flock(static_cast<int>(fd), LOCK_EX | LOCK_NB) == 0) return Attempt::locked;
  // An interrupted call counts as busy, so acquire tries again instead of giving up.
  return errno == EWOULDBLOCK || errno == EINTR ? Attempt::busy : Attempt::failed;
}

void release(std::intptr_t fd) { ::close(static_cast<int>(fd)); }  // closing the last descriptor releases the lock
void close_unlocked(std::intptr_t fd) { ::close(static_cast<int>(fd)); }
#endif

}  // namespace

Guard::Guard(const fs::path& folder, std::chrono::milliseconds wait) {
  acquire(open_folder(folder), wait, std::chrono::milliseconds(5));
}

Guard::Guard(OnFile, const fs::path& file, std::chrono::milliseconds wait, std::chrono::milliseconds poll) {
  acquire(open_file(file), wait, poll);
}

void Guard::acquire(std::intptr_t opened, std::chrono::milliseconds wait, std::chrono::milliseconds poll) {
  if (opened == NONE) return;
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const Attempt a = try_lock(opened);
    if (a == Attempt::locked) {
      handle_ = opened;
      return;
    }
    if (a == Attempt::failed) break;
    // Checked after an attempt, so a zero wait still tries once. With a wait of 12 ms and a poll
    // of 5, attempts come at about 0, 5, 10 and 15 ms: the last sleep may overrun the deadline.
    if (std::chrono::steady_clock::now() >= until) {
      busy_ = true;
      break;
    }
    std::this_thread::sleep_for(poll);
  }
  // Reached only without the lock; handle_ was not set, so the destructor would not close this
  // handle.
  close_unlocked(opened);
}

Guard::~Guard() {
  if (handle_ != NONE) release(handle_);
}

}  // namespace obrelin::file_lock
