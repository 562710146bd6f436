#include "app/ui/app_main.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QMainWindow>
#include <QVBoxLayout>
#include <memory>

#include "app/core/log.h"
#include "app/core/wireguard.h"
#include "app/startup.h"
#include "app/ui/admin/admin_window.h"
#include "app/ui/dialogs.h"
#include "app/ui/exit_hooks.h"
#include "app/ui/single_instance.h"
#include "app/ui/widgets/icons.h"
#include "app/version.h"

namespace obrelin::app_main {
namespace {

void raise_window(QWidget* w) {
  w->showNormal();
  w->raise();
  w->activateWindow();
}

// The window shown until the full main window and panel exist: the product,
// its version and the tunnel's state as the system reports it.
std::unique_ptr<QMainWindow> make_window(const Config& cfg, bool admin) {
  auto window = std::make_unique<QMainWindow>();
  window->setWindowTitle(admin ? QStringLiteral("Obrelin — Administrateur") : QStringLiteral("Obrelin"));
  auto* central = new QWidget;
  auto* layout = new QVBoxLayout(central);
  auto* title = new QLabel(QString::fromUtf8(APP_NAME) + " " + QString::fromUtf8(VERSION));
  QFont f = title->font();
  f.setPointSize(f.pointSize() + 6);
  f.setBold(true);
  title->setFont(f);
  layout->addWidget(title);
  const QString iface = QString::fromStdString(cfg.interface_name());
  const bool up = wireguard::is_connected(cfg);
  layout->addWidget(new QLabel(QStringLiteral("Interface : ") + iface));
  layout->addWidget(new QLabel(up ? QStringLiteral("Tunnel actif") : QStringLiteral("Tunnel inactif")));
  if (!cfg.configured()) layout->addWidget(new QLabel(QStringLiteral("WireGuard n'est pas encore configuré.")));
  layout->addStretch();
  window->setCentralWidget(central);
  window->resize(420, 220);
  return window;
}

void journal(const std::string& message, const std::string& kind) { log::log_event(message, kind); }

}  // namespace

bool admin_gate(const Config& cfg) {
  if (!cfg.has_admin_password()) return true;
  const auto typed = dialogs::ask_password(nullptr, QStringLiteral("Accès Administrateur"),
                                           QStringLiteral("Mot de passe administrateur :"));
  if (!typed) return false;
  if (cfg.check_admin_password(typed->toStdString())) return true;
  dialogs::warning(nullptr, QStringLiteral("Obrelin"), QStringLiteral("Mot de passe incorrect."));
  return false;
}

int run(int argc, char** argv, const cli::Options& options) {
  QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);

  QApplication app(argc, argv);
  QApplication::setApplicationName(APP_NAME);
  QApplication::setApplicationVersion(VERSION);
  QApplication::setOrganizationName(APP_SHORT);

  SingleInstanceGuard guard;
  if (!guard.try_acquire()) return 0;

  QGuiApplication::setDesktopFileName("obrelin");
  QApplication::setQuitOnLastWindowClosed(false);

  // The exit guard keeps a reference to the store until the process ends,
  // after main() has returned: it must outlive every local.
  static Config* cfg = new Config();

  startup::recover_dns_state(*cfg, journal);
  exit_hooks::install(*cfg, journal, &app);

  if (options.admin) {
    if (!admin_gate(*cfg)) return 0;
    auto panel = std::make_unique<AdminWindow>(*cfg);
    panel->setWindowIcon(icons::icon_admin());
    guard.on_activate_requested([w = panel.get()] { raise_window(w); });
    // The panel is the only window of this mode, and closing windows does not
    // quit by itself here: its end is the program's end.
    QObject::connect(panel.get(), &QDialog::finished, &app, [] { QApplication::quit(); });
    panel->show();
    return QApplication::exec();
  }

  auto window = make_window(*cfg, false);
  guard.on_activate_requested([w = window.get()] { raise_window(w); });
  window->show();
  return QApplication::exec();
}

}  // namespace obrelin::app_main
