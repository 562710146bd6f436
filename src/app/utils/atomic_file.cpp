#include "app/utils/atomic_file.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <utility>
#include <system_error>

#ifdef _WIN32
#include "app/utils/win32_posix.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace obrelin::atomic_file {
namespace {

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A new file beside the target, under a name no other file has (created
// here, never opened if it exists), owner-only.
#ifdef _WIN32
int create_temp(const fs::path& dir, const fs::path& target, fs::path& made) {
  // Wide names throughout: a narrow one would lose a folder named beyond the
  // ANSI code page.
  static const wchar_t alphabet[] = L"abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char rnd[6];
    if (!SystemFunction036(rnd, sizeof rnd)) break;  // RtlGenRandom
    std::wstring name = L"." + target.filename().wstring() + L".";
    for (const unsigned char r : rnd) name += alphabet[r % 36];
    made = dir / name;
    const int fd =
        ::_wopen(made.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}
#else
int create_temp(const fs::path& dir, const fs::path& target, fs::path& made) {
  std::string tmpl = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  made = tmpl;
  return fd;
}
#endif

void sync_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

bool write(const fs::path& target, std::string_view content, unsigned mode, Sync sync) {
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return false;
    ::chmod(dir.c_str(), 0700);
  }
  return !replace(target, content, mode, sync).has_value();
}

namespace {

fs::path folder_of(const fs::path& target) { return target.has_parent_path() ? target.parent_path() : fs::path("."); }

// The new content in a file of its own beside `target`, flushed to disk; its
// name in `tmp`. The system's error text on failure, nothing left behind.
std::optional<std::string> write_temp(const fs::path& target, std::string_view content, unsigned mode, fs::path& tmp) {
  // Created 0600: the content is never readable by others.
  const int fd = create_temp(folder_of(target), target, tmp);
  if (fd < 0) return std::generic_category().message(errno);
  int err = 0;
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0 || !write_all(fd, content) || ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return std::generic_category().message(err);
  }
  return std::nullopt;
}

std::optional<std::string> put_in_place(const fs::path& tmp, const fs::path& target, Sync sync) {
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::generic_category().message(err);
  }
  if (sync == Sync::durable) sync_dir(folder_of(target));
  return std::nullopt;
}

// What a killed process left of a replacement of `target`: files under the
// temporary names create_temp gives, older than any replacement still in
// progress can be (a staged one waits at most for one tunnel command).
void remove_leftovers(const fs::path& target) {
  using namespace std::chrono_literals;
  const fs::path::string_type prefix = fs::path(".").native() + target.filename().native() + fs::path(".").native();
  const auto limit = fs::file_time_type::clock::now() - 10min;
  std::error_code ec;
  for (fs::directory_iterator it(folder_of(target), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path::string_type name = it->path().filename().native();
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    std::error_code e;
    if (it->symlink_status(e).type() != fs::file_type::regular) continue;
    const auto written = fs::last_write_time(it->path(), e);
    if (!e && written < limit) fs::remove(it->path(), e);
  }
}

// A rename over the last name of a file frees that file there and then, which
// costs several times the rename itself; a staged replacement is put in place
// when its caller is in a hurry. So staging gives the target's current
// content a second name, and the rename only takes one of its two away. That
// copy goes with the next change of the file: the next staging frees it while
// nobody waits, and a plain replacement (clearing a list, say) removes it, so
// no content the user asked to remove lives on beside the file.
// (On Windows a replacing rename is not known to cost the same; no copy.)
#ifndef _WIN32
fs::path kept_copy_of(const fs::path& target) {
  return folder_of(target) / ("." + target.filename().string() + ".replaced");
}

void forget_kept_copy(const fs::path& target) { ::unlink(kept_copy_of(target).c_str()); }

void keep_copy(const fs::path& target) {
  forget_kept_copy(target);
  // Never through a link: one planted under the target's name stays a link.
  // Without the copy the commit is only slower.
  (void)!::linkat(AT_FDCWD, target.c_str(), AT_FDCWD, kept_copy_of(target).c_str(), 0);
}
#else
void forget_kept_copy(const fs::path&) {}
void keep_copy(const fs::path&) {}
#endif

}  // namespace

std::optional<std::string> replace(const fs::path& target, std::string_view content, unsigned mode, Sync sync) {
  fs::path tmp;
  if (auto error = write_temp(target, content, mode, tmp)) return error;
  auto error = put_in_place(tmp, target, sync);
  if (!error) forget_kept_copy(target);
  return error;
}

std::optional<Staged> Staged::stage(const fs::path& target, std::string_view content, std::string made_from,
                                    unsigned mode) {
  remove_leftovers(target);
  fs::path tmp;
  if (write_temp(target, content, mode, tmp)) return std::nullopt;
  keep_copy(target);
  return Staged(target, std::move(tmp), std::move(made_from));
}

Staged::Staged(fs::path target, fs::path temp, std::string made_from)
    : target_(std::move(target)), temp_(std::move(temp)), made_from_(std::move(made_from)) {}

Staged::Staged(Staged&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::exchange(other.temp_, {})),
      made_from_(std::move(other.made_from_)) {}

Staged& Staged::operator=(Staged&& other) noexcept {
  if (this != &other) {
    drop();
    target_ = std::move(other.target_);
    temp_ = std::exchange(other.temp_, {});
    made_from_ = std::move(other.made_from_);
  }
  return *this;
}

Staged::~Staged() { drop(); }

void Staged::drop() {
  if (temp_.empty()) return;
  ::unlink(temp_.c_str());
  temp_.clear();
  forget_kept_copy(target_);
}

bool Staged::commit_if_unchanged(Sync sync) {
  if (temp_.empty()) return false;
  const auto now = read_own(target_);
  if (!now || *now != made_from_) {
    drop();
    return false;
  }
  return !put_in_place(std::exchange(temp_, {}), target_, sync).has_value();
}

namespace {

// An open descriptor on `file` when it is a regular file reached without
// following a link; -1 otherwise.
int open_own(const fs::path& file) {
#ifdef _WIN32
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link (or junction) as itself, to be
  // refused; a folder cannot be opened without backup semantics.
  const HANDLE h = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return -1;
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    ::CloseHandle(h);
    return -1;
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) ::CloseHandle(h);
  return fd;
#else
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
#endif
}

}  // namespace

std::optional<std::string> read_own(const fs::path& file) {
  const int fd = open_own(file);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    break;
  }
  ::close(fd);
  return out;
}

namespace {

// Reads until `size` bytes or the end; false on an error.
bool read_up_to(int fd, char* into, std::size_t size, std::size_t& got) {
  got = 0;
  while (got < size) {
    const auto n = ::read(fd, into + got, static_cast<unsigned>(std::min<std::size_t>(size - got, 1 << 20)));
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n == 0;
  }
  return true;
}

}  // namespace

std::optional<std::string> read_own_scanned(const fs::path& file, const std::function<void(std::string_view)>& each,
                                            const std::function<std::pair<std::uint64_t, std::uint64_t>()>& again) {
  const int fd = open_own(file);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  std::string buf(65536, '\0');
  for (std::size_t got = 0;;) {
    if (!read_up_to(fd, buf.data(), buf.size(), got)) break;
    if (got > 0) each(std::string_view(buf.data(), got));
    if (got == buf.size()) continue;
    const auto [first, second] = again();
    out.emplace();
    if (second <= first) break;
    out->resize(static_cast<std::size_t>(second - first));
#ifdef _WIN32
    const bool placed = ::_lseeki64(fd, static_cast<__int64>(first), SEEK_SET) >= 0;
#else
    const bool placed = ::lseek(fd, static_cast<off_t>(first), SEEK_SET) >= 0;
#endif
    std::size_t read = 0;
    if (!placed || !read_up_to(fd, out->data(), out->size(), read)) out.reset();
    if (out) out->resize(read);
    break;
  }
  ::close(fd);
  return out;
}

}  // namespace obrelin::atomic_file
