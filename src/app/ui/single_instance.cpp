#include "app/ui/single_instance.h"

#include <QLocalServer>
#include <QLocalSocket>

namespace obrelin {

SingleInstanceGuard::SingleInstanceGuard(QObject* parent)
    : SingleInstanceGuard(QString::fromLatin1(SERVER_NAME), parent) {}

SingleInstanceGuard::SingleInstanceGuard(QString server_name, QObject* parent)
    : QObject(parent), name_(std::move(server_name)) {}

bool SingleInstanceGuard::try_acquire() {
  {
    QLocalSocket socket;
    socket.connectToServer(name_);
    if (socket.waitForConnected(WAIT_MS)) {
      socket.write("activate");
      socket.waitForBytesWritten(WAIT_MS);
      socket.disconnectFromServer();
      return false;
    }
  }
  // Nobody answered: a name left by a copy that crashed would make listen()
  // fail, so it goes first.
  QLocalServer::removeServer(name_);
  server_ = new QLocalServer(this);
  connect(server_, &QLocalServer::newConnection, this, &SingleInstanceGuard::handle_new_connection);
  server_->listen(name_);  // without the name the program simply runs unguarded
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
