#pragma once
// Windows builds only, in place of the POSIX headers: Winsock, the C run-time's
// low-level file calls, and the few POSIX names the core uses, given their
// Windows meaning. Paths arrive as std::filesystem::path::c_str(), which is
// wide here, so the wide overloads below are the ones chosen: a user name
// with accents stays intact. Every file opens in binary mode (a "\n" stays one
// byte) and is not inherited by child processes.

#ifndef _WIN32
#error "win32_posix.h is for Windows builds"
#endif

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <ntsecapi.h>
// clang-format on

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifndef O_CLOEXEC
#define O_CLOEXEC _O_NOINHERIT
#endif
#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0
#endif
#ifndef O_NONBLOCK
#define O_NONBLOCK 0
#endif
#ifndef O_DIRECTORY
// Windows cannot open a folder with _wopen; the open fails and the folder's
// own flush, which NTFS does not need, is skipped.
#define O_DIRECTORY 0
#endif
#ifndef SOCK_CLOEXEC
#define SOCK_CLOEXEC 0  // Winsock handles are not inherited by CreateProcess without a request
#endif
#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0  // no SIGPIPE on Windows
#endif
#ifndef EDQUOT
#define EDQUOT WSAEDQUOT
#endif
#ifndef EAI_SYSTEM
#define EAI_SYSTEM (-11)  // never returned by Winsock's getaddrinfo
#endif
#ifdef gai_strerror
#undef gai_strerror
#define gai_strerror gai_strerrorA  // the callers keep narrow text
#endif
#ifndef X_OK
#define X_OK 0  // Windows has no execute bit: existence is what can be tested
#endif

inline int open(const wchar_t* path, int flags, int mode = 0) {
  return ::_wopen(path, flags | _O_BINARY | _O_NOINHERIT, mode & (_S_IREAD | _S_IWRITE));
}
inline int unlink(const wchar_t* path) { return ::_wunlink(path); }
inline int chmod(const wchar_t* path, int mode) { return ::_wchmod(path, mode & (_S_IREAD | _S_IWRITE)); }
inline int access(const wchar_t* path, int mode) { return ::_waccess(path, mode & 06); }
// POSIX rename replaces its target at once; the C run-time's refuses an
// existing one, so a second save would fail.
inline int rename(const wchar_t* from, const wchar_t* to) {
  if (::MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
  errno = EACCES;
  return -1;
}
// Access to the configuration folder under %APPDATA% is the user's own by its
// ACL; mode bits have no further meaning here.
inline int fchmod(int, int) { return 0; }
inline int fsync(int fd) { return ::_commit(fd); }

// mkstemp with a suffix of suffix_len characters after the XXXXXX. The
// template is UTF-8, as path::string() gives it here, and is opened by its
// wide name: the narrow calls read the ANSI code page.
inline int mkstemps(char* tmpl, int suffix_len) {
  const size_t len = std::strlen(tmpl);
  if (suffix_len < 0 || len < static_cast<size_t>(suffix_len) + 6) {
    errno = EINVAL;
    return -1;
  }
  char* x = tmpl + len - static_cast<size_t>(suffix_len) - 6;
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char rnd[6];
    if (!SystemFunction036(rnd, sizeof rnd)) break;  // RtlGenRandom
    for (int i = 0; i < 6; ++i) x[i] = alphabet[rnd[i] % 36];
    const int wlen = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, tmpl, -1, nullptr, 0);
    if (wlen <= 0) {
      errno = EINVAL;
      return -1;
    }
    std::wstring wide(static_cast<size_t>(wlen), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, tmpl, -1, wide.data(), wlen);
    const int fd =
        ::_wopen(wide.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// getaddrinfo and every socket call need Winsock started; every file that
// uses them includes this header, so it starts with the first of them.
inline const bool obrelin_winsock_started = [] {
  WSADATA data;
  return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();
