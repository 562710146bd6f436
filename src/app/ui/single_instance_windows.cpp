// Windows: pipe names are one namespace for every session and account, so the
// name carries the user's SID, and a pipe of that name counts only when the
// process serving it runs as this user (anyone can create any name first).
#include <QLocalServer>
#include <QLocalSocket>

#include <memory>

#include "app/ui/single_instance.h"
#include "app/ui/single_instance_scope.h"
#include "app/utils/win32_api.h"

namespace obrelin {

namespace single_instance_scope {

QString server_path(const QString& name) {
  const auto sid = win32::api().current_user_sid();
  if (!sid || sid->empty()) return {};
  return name + QLatin1Char('-') + QString::fromStdString(*sid);
}

}  // namespace single_instance_scope

namespace {

// True when the server that a connected socket reached runs as this user.
bool server_is_ours(const QLocalSocket& socket) {
  const qintptr pipe = socket.socketDescriptor();
  return pipe != -1 && win32::api().pipe_server_is_current_user(static_cast<win32::Handle>(pipe));
}

}  // namespace

struct SingleInstanceGuard::Server {
  QLocalServer local;
};

SingleInstanceGuard::SingleInstanceGuard(QObject* parent)
    : SingleInstanceGuard(QString::fromLatin1(SERVER_NAME), parent) {}

SingleInstanceGuard::SingleInstanceGuard(QString server_name, QObject* parent)
    : QObject(parent), name_(std::move(server_name)), path_(single_instance_scope::server_path(name_)) {}

SingleInstanceGuard::~SingleInstanceGuard() = default;

bool SingleInstanceGuard::knock() const {
  QLocalSocket socket;
  socket.connectToServer(path_);
  if (!socket.waitForConnected(WAIT_MS)) return false;
  // A name held by another account's process is not a copy of ours: this
  // copy goes on rather than end on its word.
  if (!server_is_ours(socket)) return false;
  socket.write("activate");
  socket.waitForBytesWritten(WAIT_MS);
  socket.disconnectFromServer();
  return true;
}

bool SingleInstanceGuard::try_acquire() {
  if (path_.isEmpty()) return true;
  if (knock()) return false;
  server_ = std::make_unique<Server>();
  QLocalServer* server = &server_->local;
  server->setSocketOptions(QLocalServer::UserAccessOption);
  connect(server, &QLocalServer::newConnection, this, [this, server] {
    while (QLocalSocket* socket = server->nextPendingConnection()) {
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      auto handled = std::make_shared<bool>(false);
      auto on_data = [this, socket, handled] {
        socket->readAll();
        if (*handled) return;  // one knock, one activation, however it was split
        *handled = true;
        activate();
        socket->disconnectFromServer();
      };
      connect(socket, &QLocalSocket::readyRead, this, on_data);
      if (socket->bytesAvailable() > 0) on_data();
    }
  });
  if (server->listen(path_)) return true;
  // The name is taken: by a copy started at the same moment (it answers
  // now), or left by one that crashed (nobody answers, so it may go).
  if (knock()) {
    server_.reset();
    return false;
  }
  QLocalServer::removeServer(path_);
  server->listen(path_);  // without the name the program simply runs unguarded
  return true;
}

}  // namespace obrelin
