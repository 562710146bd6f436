#include "app/utils/relaunch.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace obrelin::relaunch {

std::string start_after_exit(const std::filesystem::path& program, const std::vector<std::string>& args) {
  const std::string path = program.string();
  if (path.empty()) return "aucun programme à démarrer";
  if (::access(path.c_str(), X_OK) != 0) return path + " : " + std::generic_category().message(errno);

  // Everything the children need is built before fork: after it they may
  // not allocate.
  std::vector<std::string> owned;
  owned.push_back(path);
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  // This process keeps the write end until it ends (closed on exec for every
  // other child it starts): the waiting child reads end-of-file then.
  const long open_max = ::sysconf(_SC_OPEN_MAX);
  const int fd_limit = open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) : 65536;

  int gate[2];
  if (::pipe2(gate, O_CLOEXEC) != 0) return std::generic_category().message(errno);

  const pid_t first = ::fork();
  if (first < 0) {
    const int err = errno;
    ::close(gate[0]);
    ::close(gate[1]);
    return std::generic_category().message(err);
  }
  if (first == 0) {
    // A session of its own, then a grandchild so that nobody has to reap it.
    ::setsid();
    const pid_t second = ::fork();
    if (second != 0) ::_exit(second < 0 ? 1 : 0);
    ::close(gate[1]);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      if (null > 2) ::close(null);
    }
    for (int fd = 3; fd < fd_limit; ++fd)
      if (fd != gate[0]) ::close(fd);
    char byte;
    while (true) {
      const ssize_t n = ::read(gate[0], &byte, 1);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    ::close(gate[0]);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(gate[0]);
  int status = 0;
  while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ::close(gate[1]);
    return "le processus de redémarrage n'a pas pu être créé";
  }
  return {};
}

}  // namespace obrelin::relaunch

#else

namespace obrelin::relaunch {

// Windows never restarts itself: its installer stops, replaces and starts
// the program.
std::string start_after_exit(const std::filesystem::path&, const std::vector<std::string>&) {
  return "redémarrage automatique non pris en charge sur ce système";
}

}  // namespace obrelin::relaunch

#endif
