#include "app/ui/app_main.h"

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QGuiApplication>
#include <QLabel>
#include <QSystemTrayIcon>
#include <QTimer>
#include <iostream>
#include <memory>
#include <vector>

#include "app/core/log.h"
#include "app/flows/tray.h"
#include "app/startup.h"
#include "app/ui/accessibility.h"
#include "app/ui/admin/admin_window.h"
#include "app/ui/dialogs.h"
#include "app/ui/exit_hooks.h"
#include "app/ui/main_window.h"
#include "app/ui/resume_monitor.h"
#include "app/ui/single_instance.h"
#include "app/ui/systray.h"
#include "app/ui/theme/theme.h"
#include "app/ui/theme/look.h"
#include "app/ui/translations.h"
#include "app/ui/widgets/first_frame.h"
#include "app/ui/widgets/icons.h"
#include "app/ui/widgets/window_front.h"
#include "app/utils/platform_utils.h"
#include "app/version.h"

namespace obrelin::app_main {
namespace {

void journal(const std::string& message, const std::string& kind) { log::log_event(message, kind); }

// The same shield as a PNG for the desktop entry. Best effort: a missing icon
// never stops the start. Nothing here is needed for the first frame, so it
// runs once the window is on screen.
void install_desktop_entry() {
  try {
    // A folder of our own (0700, removed afterwards) rather than a fixed name
    // in the shared temporary folder: another user could have planted a link
    // there, and this program may run as root.
    const QTemporaryDir dir;
    if (!dir.isValid()) return;
    const QString png = dir.filePath(QStringLiteral("obrelin_icon.png"));
    if (icons::icon_app().pixmap(256, 256).save(png, "PNG")) platform_utils::install_desktop_entry(png.toStdString());
  } catch (...) {
  }
}

constexpr int DESKTOP_ENTRY_DELAY_MS = 1500;

void install_desktop_entry_later(QObject* context) {
  QTimer::singleShot(DESKTOP_ENTRY_DELAY_MS, context, [] { install_desktop_entry(); });
}

}  // namespace

std::vector<char*> qt_arguments(int argc, char** argv) {
  std::vector<char*> out(argv, argv + argc);
  const QByteArray chosen = qgetenv("QT_QPA_PLATFORM");
  if (platform_utils::is_windows() && (chosen.isEmpty() || chosen.startsWith("windows"))) {
    static char platform_option[] = "-platform";
    static char platform_value[] = "windows:fontengine=directwrite";
    out.insert(out.begin() + (argc > 0 ? 1 : 0), {platform_option, platform_value});
  }
  out.push_back(nullptr);
  return out;
}

bool admin_gate(Config& cfg) {
  if (!cfg.has_admin_password()) return true;
  const auto typed = dialogs::ask_password(nullptr, QStringLiteral("Accès Administrateur"),
                                           QStringLiteral("Mot de passe administrateur :"));
  if (!typed) return false;
  if (cfg.check_admin_password(typed->toStdString())) return true;
  dialogs::warning(nullptr, QStringLiteral("Obrelin"), QStringLiteral("Mot de passe incorrect."));
  return false;
}

int run(int argc, char** argv, const cli::Options& options) {
  if (const std::string notice = platform_utils::foreign_home_notice(); !notice.empty()) std::cerr << notice << '\n';
  QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);

  // QApplication keeps referring to its arguments: they live as long as it.
  std::vector<char*> qt_argv = qt_arguments(argc, argv);
  int qt_argc = static_cast<int>(qt_argv.size()) - 1;
  QApplication app(qt_argc, qt_argv.data());
  QApplication::setApplicationName(APP_NAME);
  QApplication::setApplicationVersion(VERSION);
  QApplication::setOrganizationName(APP_SHORT);
  translations::install(app);
  a11y::install(app);

  SingleInstanceGuard guard;
  if (!guard.try_acquire()) return 0;

  QGuiApplication::setDesktopFileName(QStringLiteral("obrelin"));
  QApplication::setQuitOnLastWindowClosed(false);

  // The exit guard keeps a reference to the store until the process ends,
  // after main() has returned: it must outlive every local.
  static Config* cfg = new Config();
  const Json theme_name = cfg->get({"ui", "theme"}, "dark");
  theme::apply(theme_name.is_string() ? QString::fromStdString(theme_name.get<std::string>()) : QString());
  theme::install(app);

  exit_hooks::install(*cfg, journal, &app);

  if (options.admin) {
    QApplication::setWindowIcon(icons::icon_app());
    startup::recover_dns_state(*cfg, journal);
    if (!admin_gate(*cfg)) return 0;
    auto panel = std::make_unique<AdminWindow>(*cfg);
    panel->setWindowIcon(icons::icon_admin());
    guard.on_activate_requested([w = panel.get()] { widgets::bring_to_front(w); });
    // The panel is the only window of this mode, and closing windows does not
    // quit by itself here: its end is the program's end.
    QObject::connect(panel.get(), &QDialog::finished, &app, [] { QApplication::quit(); });
    panel->show();
    install_desktop_entry_later(&app);
    return QApplication::exec();
  }

  // Destroyed after the event loop, once prepare_quit has waited for its workers.
  auto window = std::make_unique<MainWindow>(*cfg);
  guard.on_activate_requested([w = window.get()] { widgets::bring_to_front(w); });
  QObject::connect(window.get(), &MainWindow::admin_panel_requested, window.get(),
                   [w = window.get()] { admin::run_admin_panel(*cfg, w); });
  exit_hooks::set_quit_handler([w = window.get()](const std::string& reason) { w->prepare_quit(reason); });
  // After an update the program comes back as it was started.
  if (options.no_tray) window->set_restart_arguments({"--no-tray"});

  // Declared after the window: it refers to it and goes first.
  std::unique_ptr<SystemTray> tray;
  std::unique_ptr<ResumeMonitor> resume;
  window->show();
  // What the first frame does not need comes right after it, in this order,
  // on the interface thread: no click is handled before it has run.
  widgets::after_first_frame(window.get(), [&app, &tray, &resume, &options, w = window.get()] {
    // For the windows without an icon of their own (dialogs), once the main
    // window has put up its state icon: the window's own first-frame call is
    // queued after this one (its filter was installed first, so it sees the
    // paint last). Set before it, the application icon went to the main
    // window too, drawn at its seven sizes up to 256 px (0.6 MiB of pixmaps
    // and letter fonts kept) only to be replaced a moment later.
    QTimer::singleShot(0, &app, [] { QApplication::setWindowIcon(icons::icon_app()); });
    // A residue of a dead tunnel is removed before any connection; one
    // already under way (it cannot be, short of a click faster than a frame)
    // sets its own DNS and must not lose it.
    if (!w->task_running())
      startup::recover_dns_state(
          *cfg, [w](const std::string& message, const std::string& kind) { w->journal(message, kind); });
    if (!options.no_tray && QSystemTrayIcon::isSystemTrayAvailable()) {
      tray = std::make_unique<SystemTray>(*cfg, *w);
      tray->show();
      w->set_tray_present(true);
    }
    if (options.reconnect) w->reconnect_after_restart();
    install_desktop_entry_later(&app);
    // WireGuard for Windows is a prerequisite that the installer cannot check:
    // every start without it says so, before anyone clicks "Se connecter".
    if (platform_utils::is_windows() && !platform_utils::wg_quick_available()) {
      const std::string missing = "wireguard.exe introuvable — installez WireGuard for Windows";
      journal(missing, "warning");
      if (tray) tray->show_balloon({APP_NAME, missing, true, flows::WELCOME_BALLOON_MS});
    } else if (const auto welcome = flows::welcome_balloon(tray != nullptr, cfg->configured())) {
      tray->show_balloon(*welcome);
    }
    // Its bus connection asks logind a question and waits for the answer.
    resume = std::make_unique<ResumeMonitor>();
    QObject::connect(resume.get(), &ResumeMonitor::resumed, w, &MainWindow::on_system_resumed);
  });

  const int code = QApplication::exec();
  window->prepare_quit();
  exit_hooks::set_quit_handler({});
  return code;
}

}  // namespace obrelin::app_main
