#include "app/ui/single_instance.h"

#include <QLocalServer>
#include <QLocalSocket>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "app/utils/platform_utils.h"

namespace obrelin {
namespace {

// A folder only this user can enter: the socket in it cannot be taken or
// reached by another account.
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

QString server_path_for(const QString& name) {
  if (platform_utils::is_windows() || name.startsWith(QLatin1Char('/'))) return name;
  const QString dir = user_folder();
  return dir.isEmpty() ? name : dir + QLatin1Char('/') + name;
}

}  // namespace

SingleInstanceGuard::SingleInstanceGuard(QObject* parent)
    : SingleInstanceGuard(QString::fromLatin1(SERVER_NAME), parent) {}

SingleInstanceGuard::SingleInstanceGuard(QString server_name, QObject* parent)
    : QObject(parent), name_(std::move(server_name)), path_(server_path_for(name_)) {}

bool SingleInstanceGuard::knock() const {
  QLocalSocket socket;
  socket.connectToServer(path_);
  if (!socket.waitForConnected(WAIT_MS)) return false;
  socket.write("activate");
  socket.waitForBytesWritten(WAIT_MS);
  socket.disconnectFromServer();
  return true;
}

bool SingleInstanceGuard::try_acquire() {
  if (knock()) return false;
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  connect(server_, &QLocalServer::newConnection, this, &SingleInstanceGuard::handle_new_connection);
  if (server_->listen(path_)) return true;
  // The name is taken: by a copy started at the same moment (it answers
  // now), or left by one that crashed (nobody answers, so it may go).
  if (knock()) {
    delete server_;
    return false;
  }
  QLocalServer::removeServer(path_);
  server_->listen(path_);  // without the name the program simply runs unguarded
  return true;
}

void SingleInstanceGuard::on_activate_requested(std::function<void()> callback) { callback_ = std::move(callback); }

void SingleInstanceGuard::handle_new_connection() {
  if (!server_) return;
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    auto handled = std::make_shared<bool>(false);
    auto on_data = [this, socket, handled] {
      socket->readAll();
      if (*handled) return;  // one knock, one activation, however it was split
      *handled = true;
      if (callback_) callback_();
      socket->disconnectFromServer();
    };
    connect(socket, &QLocalSocket::readyRead, this, on_data);
    if (socket->bytesAvailable() > 0) on_data();
  }
}

}  // namespace obrelin
