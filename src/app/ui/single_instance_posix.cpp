// POSIX: the name is a socket in a folder only this user can enter, so
// whoever answers on it is this user. A plain AF_UNIX socket watched by the
// event loop: one local socket is not worth loading Qt's network library (and
// the Kerberos and proxy libraries it binds at start-up) into every start.
#include <QFile>
#include <QSocketNotifier>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "app/ui/single_instance.h"
#include "app/ui/single_instance_scope.h"
#include "app/utils/platform_utils.h"

namespace obrelin {

namespace single_instance_scope {
namespace {

bool private_folder(const std::string& dir) {
  struct stat st {};
  return !dir.empty() && dir.front() == '/' && ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

QString user_folder() {
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && private_folder(run))
    return QString::fromStdString(run);
  // No runtime folder (a bare session, su): one of our own in the temporary
  // folder, made private and checked, never one somebody else prepared.
  std::error_code ec;
  const auto base = std::filesystem::temp_directory_path(ec);
  const std::string tmp = (ec ? std::string("/tmp") : base.string()) + "/obrelin-" + std::to_string(::geteuid());
  if (::mkdir(tmp.c_str(), 0700) == 0 || private_folder(tmp)) {
    if (private_folder(tmp)) return QString::fromStdString(tmp);
  }
  try {
    return QString::fromStdString(platform_utils::get_config_dir().string());
  } catch (...) {
    return {};
  }
}

}  // namespace

QString server_path(const QString& name) {
  if (name.startsWith(QLatin1Char('/'))) return name;
  const QString dir = user_folder();
  return dir.isEmpty() ? name : dir + QLatin1Char('/') + name;
}

}  // namespace single_instance_scope

namespace {

// The socket address of `file`, or none when it does not fit in sun_path:
// a shortened path would be another name.
std::optional<sockaddr_un> address_of(const QByteArray& file) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (file.isEmpty() || file.contains('\0') || static_cast<size_t>(file.size()) >= sizeof addr.sun_path)
    return std::nullopt;
  std::memcpy(addr.sun_path, file.constData(), static_cast<size_t>(file.size()));
  return addr;
}

const sockaddr* as_sockaddr(const sockaddr_un& addr) { return reinterpret_cast<const sockaddr*>(&addr); }

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace

struct SingleInstanceGuard::Server {
  QByteArray file;
  int fd = -1;
  // The socket file this copy bound, to tell it from one a later copy put
  // under the same name after taking it over.
  dev_t dev = 0;
  ino_t ino = 0;
  QSocketNotifier* notifier = nullptr;
  std::vector<QSocketNotifier*> clients;

  ~Server() {
    for (QSocketNotifier* client : clients) {
      const int fd_of_client = static_cast<int>(client->socket());
      delete client;
      close_fd(fd_of_client);
    }
    delete notifier;
    // The name goes first, so no copy knocks on a socket that no longer listens.
    struct stat st {};
    if (::lstat(file.constData(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) ::unlink(file.constData());
    close_fd(fd);
  }

  void drop(QSocketNotifier* client) {
    std::erase(clients, client);
    client->setEnabled(false);
    close_fd(static_cast<int>(client->socket()));
    client->deleteLater();
  }
};

SingleInstanceGuard::SingleInstanceGuard(QObject* parent)
    : SingleInstanceGuard(QString::fromLatin1(SERVER_NAME), parent) {}

SingleInstanceGuard::SingleInstanceGuard(QString server_name, QObject* parent)
    : QObject(parent), name_(std::move(server_name)), path_(single_instance_scope::server_path(name_)) {}

SingleInstanceGuard::~SingleInstanceGuard() = default;

bool SingleInstanceGuard::knock() const {
  const auto addr = address_of(QFile::encodeName(path_));
  if (!addr) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A blocking socket bounded in time: connect waits at most that long for
  // room in a busy copy's queue, and so does the write.
  const timeval limit{WAIT_MS / 1000, (WAIT_MS % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  int rc;
  do rc = ::connect(fd, as_sockaddr(*addr), sizeof *addr);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    close_fd(fd);
    return false;
  }
  static constexpr char MESSAGE[] = "activate";
  ssize_t sent;
  do sent = ::send(fd, MESSAGE, sizeof MESSAGE - 1, MSG_NOSIGNAL);
  while (sent < 0 && errno == EINTR);
  close_fd(fd);
  return true;
}

bool SingleInstanceGuard::try_acquire() {
  if (path_.isEmpty()) return true;
  if (knock()) return false;
  const QByteArray file = QFile::encodeName(path_);
  const auto addr = address_of(file);
  if (!addr) return true;  // no name can be made here: the program runs unguarded

  const auto listen_here = [&] {
    auto server = std::make_unique<Server>();
    server->file = file;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    if (::bind(fd, as_sockaddr(*addr), sizeof *addr) != 0) {
      close_fd(fd);
      return false;
    }
    // From here on the file is this copy's: Server's end removes it.
    server->fd = fd;
    struct stat st {};
    if (::lstat(file.constData(), &st) != 0) return false;
    server->dev = st.st_dev;
    server->ino = st.st_ino;
    if (::chmod(file.constData(), 0600) != 0 || ::listen(fd, SOMAXCONN) != 0) return false;

    Server* s = server.get();
    s->notifier = new QSocketNotifier(fd, QSocketNotifier::Read);
    connect(s->notifier, &QSocketNotifier::activated, this, [this, s] {
      for (;;) {
        const int client = ::accept4(s->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          return;  // none left (or none to be had now: the next wake-up tries again)
        }
        // A child of the guard: one dropped but not yet deleted goes with it.
        auto* notifier = new QSocketNotifier(client, QSocketNotifier::Read, this);
        s->clients.push_back(notifier);
        connect(notifier, &QSocketNotifier::activated, this, [this, s, notifier, client] {
          // Read what is there without waiting: a copy that connects and
          // says nothing never holds up the interface.
          bool heard = false;
          bool ended = false;
          char bytes[64];
          for (;;) {
            const ssize_t n = ::recv(client, bytes, sizeof bytes, 0);
            if (n > 0) {
              heard = true;
              continue;
            }
            if (n < 0 && errno == EINTR) continue;
            ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
            break;
          }
          // One knock, one activation, however it was split: the connection
          // ends at its first bytes.
          if (!heard && !ended) return;
          s->drop(notifier);
          if (heard) activate();
        });
      }
    });
    server_ = std::move(server);
    return true;
  };

  if (listen_here()) return true;
  // The name is taken: by a copy started at the same moment (it answers
  // now), or left by one that crashed (nobody answers, so it may go). Only
  // a socket is removed, never some other file under that name.
  if (knock()) return false;
  struct stat st {};
  if (::lstat(file.constData(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(file.constData());
  listen_here();  // without the name the program simply runs unguarded
  return true;
}

}  // namespace obrelin
