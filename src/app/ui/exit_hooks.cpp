#include "app/ui/exit_hooks.h"

#include <QTimer>
#include <QVariant>

namespace obrelin::exit_hooks {
namespace {
constexpr const char* HOOKED_PROPERTY = "obrelinExitHooks";
}

void install(Config& cfg, shutdown::ReportFn report, QCoreApplication* app) {
  shutdown::install(cfg, std::move(report));
  if (app == nullptr || app->property(HOOKED_PROPERTY).toBool()) return;
  app->setProperty(HOOKED_PROPERTY, true);

  QObject::connect(app, &QCoreApplication::aboutToQuit, app, [] { shutdown::restore_network("aboutToQuit"); });

  auto* heartbeat = new QTimer(app);
  heartbeat->setObjectName(QStringLiteral("obrelinHeartbeat"));
  heartbeat->setInterval(HEARTBEAT_MS);
  QObject::connect(heartbeat, &QTimer::timeout, app, [] {});
  heartbeat->start();
}

}  // namespace obrelin::exit_hooks
