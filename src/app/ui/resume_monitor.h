#pragma once
// Tells the window when the machine woke from sleep: from logind's
// PrepareForSleep(false) on the system bus where the program is built with
// D-Bus and logind is there, else from the wall clock running ahead of the
// monotonic clock (which stands still during a suspend).

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <utility>

#include "app/flows/resume.h"

namespace obrelin {

class ResumeMonitor : public QObject {
  Q_OBJECT

 public:
  struct Options {
    // The bus that carries logind's notice: empty for the system bus. A
    // test passes the address of a private bus.
    QString bus_address;
    bool use_bus = true;
    // Where the clock fallback reads both clocks (tests step them).
    std::function<std::pair<flows::WallClock::time_point, flows::MonoClock::time_point>()> clocks;
  };

  explicit ResumeMonitor(QObject* parent = nullptr);
  ResumeMonitor(Options options, QObject* parent);

  // logind's notice is heard; otherwise the clock is watched.
  bool listening_to_logind() const { return on_bus_; }

  // One comparison of the two clocks (the fallback's timer calls it).
  void sample_clocks();

 signals:
  void resumed();

 private slots:
  void on_prepare_for_sleep(bool sleeping);

 private:
  bool connect_bus(const QString& address);

  Options options_;
  flows::ResumeWatch watch_;
  QTimer clock_timer_;
  bool on_bus_ = false;
};

}  // namespace obrelin
