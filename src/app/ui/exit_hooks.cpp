#include "app/ui/exit_hooks.h"

#include <QPointer>
#include <QTimer>
#include <QVariant>

#include <atomic>
#include <csignal>
#include <mutex>

namespace obrelin::exit_hooks {
namespace {
constexpr const char* HOOKED_PROPERTY = "obrelinExitHooks";

std::atomic<bool> g_loop_running{false};
std::atomic<bool> g_signal_taken{false};
QuitHandler g_quit_handler;  // interface thread only
QPointer<QCoreApplication> g_app;
std::mutex g_app_mutex;

// Runs on the interface thread: the same road as a quit from the window.
void quit_for_signal(int signal_number) {
  const std::string reason = "signal " + std::to_string(signal_number);
  if (g_quit_handler)
    g_quit_handler(reason);
  else
    shutdown::restore_network(reason);
  std::signal(signal_number, SIG_DFL);
  QCoreApplication::exit(128 + signal_number);
}

// Watcher thread: hand the signal to the loop when one runs.
bool take_signal(int signal_number) {
  if (!g_loop_running.load()) return false;
  // A second signal while the first is being handled ends the process the
  // plain way (it waits for a restoration already running).
  if (g_signal_taken.exchange(true)) return false;
  const std::lock_guard lock(g_app_mutex);
  if (g_app.isNull()) return false;
  return QMetaObject::invokeMethod(
      g_app.data(), [signal_number] { quit_for_signal(signal_number); }, Qt::QueuedConnection);
}

}  // namespace

void set_quit_handler(QuitHandler handler) { g_quit_handler = std::move(handler); }

bool loop_running() { return g_loop_running.load(); }

void install(Config& cfg, shutdown::ReportFn report, QCoreApplication* app) {
  shutdown::install(cfg, std::move(report));
  if (app == nullptr || app->property(HOOKED_PROPERTY).toBool()) return;
  app->setProperty(HOOKED_PROPERTY, true);
  {
    const std::lock_guard lock(g_app_mutex);
    g_app = app;
  }

  QObject::connect(app, &QCoreApplication::aboutToQuit, app, [] {
    g_loop_running = false;
    shutdown::restore_network("aboutToQuit");
  });
  // Fires at the loop's first turn: from then on the loop handles signals.
  QTimer::singleShot(0, app, [] { g_loop_running = true; });

  auto* heartbeat = new QTimer(app);
  heartbeat->setObjectName(QStringLiteral("obrelinHeartbeat"));
  heartbeat->setInterval(HEARTBEAT_MS);
  QObject::connect(heartbeat, &QTimer::timeout, app, [] {});
  heartbeat->start();

  shutdown::set_signal_sink(take_signal);
}

}  // namespace obrelin::exit_hooks
