// The child-process runner of POSIX systems: vfork/exec without a shell, both
// outputs read through poll() so neither pipe can fill up and stall the child,
// the child in its own process group so a time-out takes down whatever it
// started as well.
#ifndef _WIN32

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <algorithm>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/utils/platform_utils.h"
#include "app/utils/process.h"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace obrelin::process::detail {
namespace {

using Clock = std::chrono::steady_clock;

// Without a pidfd the child's end is noticed by polling at this pace.
constexpr int kExitPollMs = 20;
// How long a killed child gets to be reaped before it is left to a reaper thread.
constexpr auto kKillGrace = std::chrono::seconds(2);
// SIGTERM first: sudo and pkexec pass it on to the command they run as root,
// whereas SIGKILL ends only them and leaves root's wg-quick going on.
constexpr auto kTermGrace = std::chrono::seconds(3);
// What is still in the pipes once the child has ended is taken for this long
// at most (a background process it left may keep writing).
constexpr auto kDrainGrace = std::chrono::milliseconds(500);
constexpr size_t kOutputCap = OUTPUT_CAP;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

bool make_pipe(Fd& r, Fd& w) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  r.reset(fds[0]);
  w.reset(fds[1]);
  return true;
}

std::string system_message(int err) { return std::strerror(err); }

// Where execve will be tried, in order: a name with a slash as it is; a bare
// name in each directory of the child's PATH (the given environment's, else
// ours), as execvp would.
std::vector<std::string> exec_candidates(const std::string& name, const std::optional<Environment>& env) {
  if (name.find('/') != std::string::npos) return {name};
  std::string path;
  if (env) {
    if (auto it = env->find("PATH"); it != env->end())
      path = it->second;
    else
      path = platform_utils::getenv_str("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  } else {
    path = platform_utils::getenv_str("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  }
  std::vector<std::string> out;
  if (name.empty()) return out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    // An empty entry means the current directory, as for execvp.
    out.push_back((end > start ? path.substr(start, end - start) : std::string(".")) + "/" + name);
    start = end + 1;
  }
  return out;
}

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#else
  (void)pid;
#endif
  return -1;
}

// In the child, between vfork and exec. The child runs on the parent's memory
// and stack until exec: only system calls, no allocation, no return, nothing
// written but its own locals and errno (the parent reads neither).
[[noreturn]] void child_exec(int in_r, int out_w, int err_w, int status_w, const std::vector<std::string>& candidates,
                             char* const* argv, char* const* envp, bool own_group) {
  if (own_group) ::setpgid(0, 0);
  // The parent's handlers would run here on the parent's memory: every caught
  // signal goes back to its default before signals are let through (exec
  // would have reset them anyway). Ignored ones stay ignored, except SIGPIPE.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    const bool caught = (current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_IGN;
    if ((caught && current.sa_handler != SIG_DFL) || sig == SIGPIPE) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Moved above 2 first: a program started with its standard descriptors
  // closed may have got the pipes as 1 or 2, and dup2 onto itself would keep
  // close-on-exec or one pipe would overwrite the other.
  const int in_hi = in_r >= 0 ? ::fcntl(in_r, F_DUPFD_CLOEXEC, 3) : -1;
  const int out_hi = ::fcntl(out_w, F_DUPFD_CLOEXEC, 3);
  const int err_hi = ::fcntl(err_w, F_DUPFD_CLOEXEC, 3);
  if ((in_r >= 0 && (in_hi < 0 || ::dup2(in_hi, STDIN_FILENO) < 0)) || out_hi < 0 || err_hi < 0 ||
      ::dup2(out_hi, STDOUT_FILENO) < 0 || ::dup2(err_hi, STDERR_FILENO) < 0) {
    const int e = errno;
    (void)!::write(status_w, &e, sizeof e);
    ::_exit(127);
  }
  // Whatever else the program holds open (sockets, other children's pipes)
  // is not the command's business.
#ifdef SYS_close_range
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
#endif
  int last = ENOENT;
  for (const auto& c : candidates) {
    ::execve(c.c_str(), argv, envp);
    const int e = errno;
    // execvp keeps looking past these and reports EACCES if nothing ran.
    if (e == ENOENT || e == ENOTDIR || e == ESTALE || e == ELOOP || e == ENAMETOOLONG || e == ENODEV ||
        e == ETIMEDOUT) {
      continue;
    }
    last = e;
    if (e != EACCES) break;
  }
  (void)!::write(status_w, &last, sizeof last);
  ::_exit(127);
}

// Apart from run_native so that none of its locals live across vfork's
// second return.
[[gnu::noinline]] pid_t start_child(int in_r, int out_w, int err_w, int status_w,
                                    const std::vector<std::string>& candidates, char* const* argv, char* const* envp,
                                    bool own_group) {
  const pid_t pid = ::vfork();
  if (pid == 0) child_exec(in_r, out_w, err_w, status_w, candidates, argv, envp, own_group);
  return pid;
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

void reap_after_kill(pid_t pid);

void signal_child(pid_t pid, bool own_group, int sig) {
  if (own_group) ::kill(-pid, sig);
  ::kill(pid, sig);
}

// True once the child is reaped (or cannot be waited for any more).
bool wait_exit(pid_t pid, int& status, Clock::time_point until) {
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// SIGTERM to the whole group, a few seconds to end, then SIGKILL.
void stop_child(pid_t pid, bool own_group) {
  signal_child(pid, own_group, SIGTERM);
  int status = 0;
  if (wait_exit(pid, status, Clock::now() + kTermGrace)) {
    // The command is gone; what it started in its group goes too.
    if (own_group) ::kill(-pid, SIGKILL);
    return;
  }
  signal_child(pid, own_group, SIGKILL);
  reap_after_kill(pid);
}

// After SIGKILL the child is normally gone at once; one that cannot be
// killed (a set-uid sudo, a task stuck in the kernel) must not hold the
// caller, so a detached thread reaps it whenever it ends.
void reap_after_kill(pid_t pid) {
  const auto until = Clock::now() + kKillGrace;
  while (Clock::now() < until) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
  }
}

// Reads what is there now (the pipe is non-blocking), up to a bound so the
// other stream gets its turn; false once the pipe is at its end or the
// stream has passed the cap.
bool read_some(Fd& fd, std::string& into, size_t cap) {
  char buf[65536];
  for (size_t taken = 0; taken < (1u << 20);) {
    if (into.size() > cap) return false;
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      taken += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    fd.reset();
    return false;
  }
  return true;
}

// Takes what the exited child left in the pipe without waiting for writers
// it may have passed the pipe on to. Bounded by its own short grace, not by
// the command's deadline: a child whose end was noticed just after the
// deadline still has its whole output taken.
void drain(Fd& fd, std::string& into, size_t cap) {
  if (!fd.valid()) return;
  char buf[65536];
  const auto until = Clock::now() + kDrainGrace;
  while (Clock::now() < until && into.size() <= cap) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  fd.reset();
}

CommandResult finish(const Argv& args, int code, std::string out, std::string err) {
  if (!valid_utf8(out) || !valid_utf8(err)) {
    return {-1, "", "Sortie illisible (UTF-8 invalide) : " + args.front()};
  }
  return {code, normalize_output(std::move(out)), normalize_output(std::move(err))};
}

// Writes what the pipe takes now. A command that ended without reading its
// input must not take the program down with SIGPIPE: the signal is held for
// this thread and a pending one is taken back. False once the input is done
// with (all written, or the reader gone).
bool feed_some(Fd& fd, std::string_view& rest) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  bool more = true;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n > 0) {
      rest.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n < 0 && errno == EPIPE) {
      const timespec zero{0, 0};
      while (::sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
      }
    }
    rest = {};
  }
  if (rest.empty()) {
    fd.reset();  // end of input for the command
    more = false;
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return more;
}

CommandResult run_impl(const Argv& args, int timeout_s, const std::optional<Environment>& env, bool own_group,
                       const std::string* input);

}  // namespace

CommandResult run_native(const Argv& args, int timeout_s, const std::optional<Environment>& env, bool own_group) {
  return run_impl(args, timeout_s, env, own_group, nullptr);
}

CommandResult run_native_input(const Argv& args, const std::string& input, int timeout_s,
                               const std::optional<Environment>& env, bool own_group) {
  return run_impl(args, timeout_s, env, own_group, &input);
}

void reset_child_signal() {
  // Inherited as ignored (some launchers do this), SIGCHLD makes the kernel
  // reap children itself: waitpid then never sees the exit and every command
  // would run into its time limit.
  struct sigaction current {};
  if (::sigaction(SIGCHLD, nullptr, &current) == 0 &&
      ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN)) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGCHLD, &dfl, nullptr);
  }
}

namespace {

CommandResult run_impl(const Argv& args, int timeout_s, const std::optional<Environment>& env, bool own_group,
                       const std::string* input) {
  if (args.empty()) return {-1, "", "Aucune commande à exécuter"};
  reset_child_signal();
  for (const auto& a : args) {
    if (has_nul(a)) return {-1, "", "Argument invalide (caractère nul) : " + args.front()};
  }

  // Everything the child needs is built here: after vfork it may not allocate.
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env_strings;
  std::vector<char*> envp;
  char* const* envp_ptr = environ;
  if (env) {
    for (const auto& [k, v] : *env) {
      if (k.empty() || k.find('=') != std::string::npos || has_nul(k) || has_nul(v)) {
        return {-1, "", "Variable d'environnement invalide : " + k};
      }
      env_strings.push_back(k + "=" + v);
    }
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    envp_ptr = envp.data();
  }
  const std::vector<std::string> candidates = exec_candidates(args.front(), env);

  Fd in_r, in_w, out_r, out_w, err_r, err_w, st_r, st_w;
  if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w) || !make_pipe(st_r, st_w) ||
      (input != nullptr && !make_pipe(in_r, in_w))) {
    return {-1, "", system_message(errno)};
  }

  const auto deadline = Clock::now() + std::chrono::seconds(timeout_s > 0 ? timeout_s : 0);

  // vfork rather than fork: copying this process's page tables (and then
  // faulting its pages back in) cost several times what starting `wg` does,
  // and status reads run every few seconds. Signals stay blocked until the
  // child has reset its handlers.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid =
      start_child(in_r.get(), out_w.get(), err_w.get(), st_w.get(), candidates, argv.data(), envp_ptr, own_group);
  const int vfork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return {-1, "", system_message(vfork_errno)};

  // Also in the parent, so a kill at time-out cannot miss a group that the
  // child has not created yet.
  if (own_group) ::setpgid(pid, pid);
  in_r.reset();
  out_w.reset();
  err_w.reset();
  st_w.reset();
  for (const Fd* fd : {&out_r, &err_r}) ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
  std::string_view pending_input = input != nullptr ? std::string_view(*input) : std::string_view();
  if (in_w.valid()) ::fcntl(in_w.get(), F_SETFL, ::fcntl(in_w.get(), F_GETFL) | O_NONBLOCK);

  // The status pipe closes on a successful exec; an errno comes through it
  // when every exec failed.
  int exec_errno = 0;
  for (;;) {
    const ssize_t n = ::read(st_r.get(), &exec_errno, sizeof exec_errno);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof exec_errno)) exec_errno = 0;
    break;
  }
  st_r.reset();
  if (exec_errno != 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (exec_errno == ENOENT) return {-1, "", "Commande introuvable : " + args.front()};
    return {-1, "", system_message(exec_errno) + " : " + args.front()};
  }

  Fd pidfd(open_pidfd(pid));
  const auto work_at = Clock::now() + std::chrono::milliseconds(WAIT_BEFORE_WORK_MS);
  bool work_pending = has_work_while_waiting();
  std::string out, err;
  int status = 0;
  bool exited = false;

  bool check_exit = true;
  bool too_much = false;
  for (;;) {
    if (check_exit && ::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      break;
    }
    const auto now = Clock::now();
    if (now >= deadline) break;
    const auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;

    pollfd fds[4];
    nfds_t n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (in_w.valid()) {
      in_i = static_cast<int>(n);
      fds[n++] = {in_w.get(), POLLOUT, 0};
    }
    if (out_r.valid()) {
      out_i = static_cast<int>(n);
      fds[n++] = {out_r.get(), POLLIN, 0};
    }
    if (err_r.valid()) {
      err_i = static_cast<int>(n);
      fds[n++] = {err_r.get(), POLLIN, 0};
    }
    int pid_i = -1;
    if (pidfd.valid()) {
      pid_i = static_cast<int>(n);
      fds[n++] = {pidfd.get(), POLLIN, 0};
    }
    int wait_ms = static_cast<int>(std::min<long long>(left_ms, 0x7FFFFFFF));
    if (!pidfd.valid()) wait_ms = std::min(wait_ms, kExitPollMs);
    if (work_pending) {
      if (now >= work_at) {
        work_pending = false;
        do_work_while_waiting();
        continue;
      }
      const auto until_work = std::chrono::duration_cast<std::chrono::milliseconds>(work_at - now).count() + 1;
      wait_ms = std::min(wait_ms, static_cast<int>(until_work));
    }

    const int pr = ::poll(fds, n, wait_ms);
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (in_i >= 0 && fds[in_i].revents != 0) feed_some(in_w, pending_input);
    if (out_i >= 0 && (fds[out_i].revents & (POLLIN | POLLHUP | POLLERR))) read_some(out_r, out, kOutputCap);
    if (err_i >= 0 && (fds[err_i].revents & (POLLIN | POLLHUP | POLLERR))) read_some(err_r, err, kOutputCap);
    if (out.size() > kOutputCap || err.size() > kOutputCap) {
      too_much = true;
      break;
    }
    check_exit = pid_i < 0 || fds[pid_i].revents != 0;
  }

  // The end may have come between the last look and the deadline.
  if (!exited && !too_much && ::waitpid(pid, &status, WNOHANG) == pid) exited = true;

  if (!exited) {
    stop_child(pid, own_group);
    if (too_much)
      return {-1, "",
              "Sortie trop volumineuse (plus de " + std::to_string(kOutputCap >> 20) + " Mio) : " + args.front()};
    return {-1, "", "Timeout"};
  }

  // The child is gone; a background process it left may still hold the
  // pipes, so take only what is already there.
  drain(out_r, out, kOutputCap);
  drain(err_r, err, kOutputCap);
  if (out.size() > kOutputCap || err.size() > kOutputCap) {
    return {-1, "", "Sortie trop volumineuse (plus de " + std::to_string(kOutputCap >> 20) + " Mio) : " + args.front()};
  }
  return finish(args, decode_status(status), std::move(out), std::move(err));
}

}  // namespace
}  // namespace obrelin::process::detail

#endif  // _WIN32
