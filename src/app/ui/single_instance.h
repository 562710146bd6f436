#pragma once
// One copy of the program per user session. The first copy listens on a local
// socket; a later copy knocks ("activate"), which makes the first one raise
// its window, and then ends.

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace obrelin {

class SingleInstanceGuard : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* SERVER_NAME = "obrelin-single-instance";
  static constexpr int WAIT_MS = 200;

  explicit SingleInstanceGuard(QObject* parent = nullptr);
  // Tests only: another socket name, so parallel runs never meet.
  SingleInstanceGuard(QString server_name, QObject* parent);
  // Gives the name back, unless another copy has taken it over since.
  ~SingleInstanceGuard() override;

  // true: this is the first copy and goes on. false: another copy runs and
  // has been asked to show itself; end without opening any window.
  bool try_acquire();

  // Registers (or replaces) what runs when a later copy knocks.
  void on_activate_requested(std::function<void()> callback);

  // Where the name lives: a socket in the user's own runtime folder (never a
  // folder every account can write, where another user could take the name
  // first), or on Windows a pipe whose name carries the user's SID.
  QString server_path() const { return path_; }

 private:
  // The listening end, one kind per system (single_instance_posix.cpp,
  // single_instance_windows.cpp); none until this copy holds the name.
  struct Server;

  bool knock() const;
  // One knock's worth of activation: the callback, if there is one yet.
  void activate();

  QString name_;
  QString path_;
  std::unique_ptr<Server> server_;
  std::function<void()> callback_;
};

}  // namespace obrelin
