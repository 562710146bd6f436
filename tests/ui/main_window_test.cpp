// The real main window, offscreen, on a machine that is the test's own: the
// tunnel tools answer through the runner hook (wg-quick up creates the
// interface in a private sysfs), the access server through the window's call
// seam, and message boxes are pre-answered.
#include "app/ui/main_window.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/core/dns.h"
#include "app/core/history.h"
#include "app/core/log.h"
#include "app/core/shutdown.h"
#include "app/ui/access_code_dialog.h"
#include "app/ui/dialogs.h"
#include "app/utils/platform_utils.h"
#include "app/utils/process.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace obrelin;
using obrelin::testing::ScopedEnv;
using obrelin::testing::TempDir;
using obrelin::testing::write_file;
using process::detail::RunCall;
using std::chrono::seconds;

namespace {

vpn_session::AuthResult quarantine() { return {false, "Accès fermé", std::nullopt, true, true}; }
vpn_session::AuthResult silent() { return {false, "Serveur injoignable", std::nullopt, false, true}; }
vpn_session::AuthResult not_enrolled() { return {false, "Accès fermé (code 401)", std::nullopt, true, false}; }
vpn_session::AuthResult open_until(flows::TimePoint end) { return {true, "Accès ouvert", end, true, true}; }
vpn_session::AuthResult open_no_end() { return {true, "Accès ouvert", std::nullopt, true, true}; }

// Answers the code dialog whenever it shows: Cancel, or a code then Valider.
class DialogAnswerer {
 public:
  explicit DialogAnswerer(MainWindow& w) : w_(w) {
    timer_.setInterval(20);
    QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
    timer_.start();
  }
  std::optional<QString> code;  // nothing: "Plus tard"
  int opened = 0;

 private:
  void poll() {
    auto* dlg = w_.findChild<AccessCodeDialog*>();
    if (dlg == nullptr || !dlg->isVisible() || dlg == last_ || dlg->busy()) return;
    last_ = dlg;
    ++opened;
    if (code) {
      dlg->findChild<QLineEdit*>(QStringLiteral("code_edit"))->setText(*code);
      QTest::mouseClick(dlg->findChild<QPushButton*>(QStringLiteral("submit_button")), Qt::LeftButton);
    } else {
      QTest::mouseClick(dlg->findChild<QPushButton*>(QStringLiteral("later_button")), Qt::LeftButton);
    }
  }
  MainWindow& w_;
  QTimer timer_;
  QPointer<AccessCodeDialog> last_;
};

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "sys/class/net");
    fs::create_directories(root_ / "proc/net");
    fs::create_directories(root_ / "etc");
    fs::create_directories(root_ / "home/.obrelin");
    platform_utils::detail::force_os(platform_utils::detail::Os::linux);
    platform_utils::detail::set_system_root(root_.path());
    log::detail::set_dir(root_ / "journal");
    history::detail::set_dir(root_ / "journal");
    dns::detail::set_lookup_for_tests(
        [](const std::string&) { return std::optional<std::vector<std::string>>{{"198.51.100.1"}}; });
    process::detail::set_runner_hook([this](const RunCall& call) { return run(call); });
    write_file(config_path(), CONFIG);
    cfg_ = std::make_unique<Config>(config_path());
    MainWindow::set_calls_for_tests({
        [this](const Config&) { return next_probe(); },
        [this](const Config&, const std::string& code) {
          return code == "123456" ? open_until(clock() + seconds(code_valid_s_))
                                  : vpn_session::AuthResult{false, "Code refusé", std::nullopt, true, true};
        },
        [](const Config&) { return true; },
        [](const Config&) {
          return wireguard::LivenessReading{12, "ping"};
        },
    });
    MainWindow::set_clock_for_tests([this] { return clock(); });
    dialogs::detail::set_scripted(true);
  }

  void TearDown() override {
    if (window_) {
      window_->prepare_quit();
      window_.reset();
    }
    MainWindow::set_calls_for_tests({});
    MainWindow::set_clock_for_tests({});
    dialogs::detail::clear();
    process::detail::set_runner_hook({});
    dns::detail::set_lookup_for_tests({});
    log::detail::set_dir({});
    history::detail::set_dir({});
    platform_utils::detail::set_system_root({});
    platform_utils::detail::force_os(platform_utils::detail::Os::native);
    shutdown::detail::reset();
  }

  fs::path config_path() const { return root_ / "home/.obrelin/config.json"; }

  MainWindow& open_window() {
    window_ = std::make_unique<MainWindow>(*cfg_);
    window_->show();
    settle();
    return *window_;
  }

  // Lets the status read, probes and queued results run.
  void settle() {
    QTRY_VERIFY_WITH_TIMEOUT(!window_->status_read_running() && !window_->task_running(), 5000);
    QTest::qWait(50);
    QTRY_VERIFY_WITH_TIMEOUT(!window_->status_read_running(), 5000);
  }

  flows::TimePoint clock() {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void advance(seconds s) {
    std::lock_guard lock(mutex_);
    now_ += s;
  }

  void set_iface(bool up, std::uint64_t rx = 1000, std::uint64_t tx = 2000) {
    std::lock_guard lock(mutex_);
    set_iface_locked(up, rx, tx);
  }
  void set_iface_locked(bool up, std::uint64_t rx = 1000, std::uint64_t tx = 2000) {
    const auto dir = root_ / "sys/class/net/obn0";
    if (!up) {
      fs::remove_all(dir);
      fs::remove(root_ / "proc/net/dev");
      return;
    }
    fs::create_directories(dir);
    write_file(dir / "flags", "0x1091\n");
    write_file(dir / "operstate", "unknown\n");
    write_file(dir / "uevent", "DEVTYPE=wireguard\nINTERFACE=obn0\n");
    write_file(root_ / "proc/net/dev",
               "Inter-|   Receive                            |  Transmit\n"
               " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo "
               "colls carrier compressed\n"
               "  obn0: " +
                   std::to_string(rx) + " 10 0 0 0 0 0 0 " + std::to_string(tx) + " 12 0 0 0 0 0 0\n");
  }

  CommandResult run(const RunCall& call) {
    std::unique_lock lock(mutex_);
    calls_.push_back(call.args);
    const auto& a = call.args;
    if (a.size() >= 2 && a[0] == "wg-quick" && a[1] == "up") {
      ++ups_;
      const int delay = up_delay_ms_;
      lock.unlock();
      if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      lock.lock();
      if (fail_up_) return {1, "", "wg-quick: échec simulé"};
      set_iface_locked(true);
      return {0, "", ""};
    }
    if (a.size() >= 2 && a[0] == "wg-quick" && a[1] == "down") {
      ++downs_;
      set_iface_locked(false);
      return {0, "", ""};
    }
    if (a.size() >= 2 && a[0] == "ip" && a[1] == "link") {
      set_iface_locked(false);
      return {0, "", ""};
    }
    return {0, "", ""};
  }

  vpn_session::AuthResult next_probe() {
    std::lock_guard lock(mutex_);
    ++probes_;
    if (probe_answers_.empty()) return quarantine();
    auto r = probe_answers_.front();
    if (probe_answers_.size() > 1) probe_answers_.erase(probe_answers_.begin());
    return r;
  }
  void answer_probes(std::vector<vpn_session::AuthResult> answers) {
    std::lock_guard lock(mutex_);
    probe_answers_ = std::move(answers);
  }
  int probes() {
    std::lock_guard lock(mutex_);
    return probes_;
  }
  int ups() {
    std::lock_guard lock(mutex_);
    return ups_;
  }

  QString text_of(const char* name) { return window_->findChild<QLabel*>(QString::fromLatin1(name))->text(); }
  QPushButton* button(const char* name) { return window_->findChild<QPushButton*>(QString::fromLatin1(name)); }
  QStringList journal_lines() {
    QStringList out;
    auto* list = window_->findChild<QListWidget*>(QStringLiteral("log_list"));
    for (int i = 0; i < list->count(); ++i) out << list->item(i)->text();
    return out;
  }
  int journal_count(const QString& msg) {
    int n = 0;
    for (const auto& l : journal_lines())
      if (l.endsWith(QStringLiteral("]  ") + msg)) ++n;
    return n;
  }
  bool journal_has(const QString& msg) { return journal_count(msg) > 0; }
  void click_connect() { QTest::mouseClick(button("connect_button"), Qt::LeftButton); }

  static constexpr const char* CONFIG = R"({
  "active_profile": "Bureau",
  "profiles": {"Bureau": {}, "Maison": {}},
  "wg": {
    "interface_name": "obn0",
    "server_endpoint": "198.51.100.1",
    "server_port": 51820,
    "server_public_key": "5bXq5pB2ZP7yI8Ya6LHqz3Rr3m3C2e2hc6nHqkS3oF4=",
    "client_private_key": "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=",
    "client_address": "10.8.0.2/24",
    "allowed_ips": "10.8.0.0/24",
    "split_dns_server": "10.8.0.1"
  },
  "ui": {"autostart": false, "auto_reconnect": true, "minimize_to_tray": true}
})";

  TempDir root_;
  ScopedEnv home_{"HOME", (root_ / "home").string()};
  ScopedEnv xdg_{"XDG_CONFIG_HOME", (root_ / "home/.config").string()};
  std::unique_ptr<Config> cfg_;
  std::unique_ptr<MainWindow> window_;

  std::mutex mutex_;
  flows::TimePoint now_ = flows::Clock::now();
  std::vector<Argv> calls_;
  std::vector<vpn_session::AuthResult> probe_answers_;
  int probes_ = 0;
  int ups_ = 0;
  int downs_ = 0;
  int up_delay_ms_ = 0;
  bool fail_up_ = false;
  int code_valid_s_ = 3600;
};

TEST_F(MainWindowTest, ShowsTheDisconnectedStateAtStart) {
  auto& w = open_window();
  EXPECT_EQ(w.width(), MainWindow::WIDTH);
  EXPECT_EQ(w.windowTitle(), QStringLiteral("Obrelin"));
  EXPECT_EQ(text_of("status_badge"), QStringLiteral("● Déconnecté"));
  EXPECT_EQ(button("connect_button")->text(), QStringLiteral("Se connecter"));
  EXPECT_FALSE(button("access_button")->isVisible());
  EXPECT_EQ(text_of("info_server"), QStringLiteral("198.51.100.1:51820"));
  EXPECT_EQ(text_of("info_iface"), QStringLiteral("obn0"));
  EXPECT_EQ(text_of("info_addr"), QStringLiteral("10.8.0.2/24"));
  EXPECT_EQ(text_of("info_access"), QStringLiteral("—"));
  EXPECT_EQ(text_of("ping_badge"), QStringLiteral("— ms"));
  auto* combo = w.findChild<QComboBox*>(QStringLiteral("profile_combo"));
  EXPECT_EQ(combo->currentText(), QStringLiteral("Bureau"));
}

TEST_F(MainWindowTest, HeightFollowsTheContentAndWidthStays430) {
  auto& w = open_window();
  const int collapsed = w.height();
  EXPECT_EQ(collapsed, w.sizeHint().height());
  QTest::mouseClick(button("details_toggle"), Qt::LeftButton);
  EXPECT_EQ(button("details_toggle")->text(), QStringLiteral("▴  Masquer le détail"));
  EXPECT_GT(w.height(), collapsed + 150);
  EXPECT_EQ(w.height(), w.sizeHint().height());
  EXPECT_EQ(w.width(), 430);
  QTest::mouseClick(button("details_toggle"), Qt::LeftButton);
  EXPECT_EQ(w.height(), collapsed);

  // The access button appearing makes the window taller by its height and a spacing.
  DialogAnswerer answerer(w);
  set_iface(true);
  w.refresh_status();
  settle();
  QTRY_VERIFY(button("access_button")->isVisible());
  auto* access = button("access_button");
  EXPECT_EQ(w.height(), collapsed + access->height() + 8);
  EXPECT_LE(access->geometry().bottom(), w.centralWidget()->height());
  EXPECT_EQ(w.width(), 430);
}

TEST_F(MainWindowTest, ManualConnectionIntoQuarantineOpensTheDialogOnceAndCancelIsJournalled) {
  auto& w = open_window();
  DialogAnswerer answerer(w);
  answer_probes({quarantine()});
  click_connect();
  click_connect();  // a double click starts one task
  QTRY_VERIFY_WITH_TIMEOUT(answerer.opened == 1, 5000);
  settle();
  QTRY_VERIFY(journal_has(QStringLiteral("Authentification abandonnée — accès distant fermé")));
  EXPECT_EQ(ups(), 1);
  EXPECT_EQ(probes(), 1);  // the task's probe and the refresh's rising edge merged
  EXPECT_EQ(answerer.opened, 1);
  EXPECT_TRUE(journal_has(QStringLiteral("Connexion établie → 198.51.100.1")));
  EXPECT_EQ(text_of("status_badge"), QStringLiteral("● Connecté"));
  EXPECT_EQ(button("connect_button")->text(), QStringLiteral("Se déconnecter"));
  EXPECT_EQ(text_of("info_access"), QStringLiteral("Quarantaine (code requis)"));
  EXPECT_TRUE(button("access_button")->isVisible());
  EXPECT_TRUE(button("access_button")->property("expected").toBool());
  ASSERT_TRUE(w.session_id());
}

TEST_F(MainWindowTest, SilentServerIsAskedAgainThenTheDialogOpens) {
  auto& w = open_window();
  DialogAnswerer answerer(w);
  answer_probes({silent()});
  click_connect();
  QTRY_VERIFY_WITH_TIMEOUT(probes() == 1, 5000);
  QTest::qWait(1000);
  EXPECT_EQ(answerer.opened, 0);  // not on the first silence
  QTRY_VERIFY_WITH_TIMEOUT(answerer.opened == 1, 6000);
  EXPECT_EQ(probes(), 2);
  EXPECT_EQ(text_of("info_access"), QStringLiteral("Non vérifié"));
}

TEST_F(MainWindowTest, NotEnrolledPeerGetsNoDialogAndAPlainButton) {
  auto& w = open_window();
  DialogAnswerer answerer(w);
  answer_probes({not_enrolled()});
  click_connect();
  QTRY_VERIFY_WITH_TIMEOUT(journal_has(QStringLiteral("Ce poste n'est pas enrôlé sur le serveur d'authentification")),
                           5000);
  settle();
  EXPECT_EQ(answerer.opened, 0);
  EXPECT_EQ(text_of("info_access"), QStringLiteral("Non géré par le serveur"));
  EXPECT_TRUE(button("access_button")->isVisible());
  EXPECT_FALSE(button("access_button")->property("expected").toBool());
  (void)w;
}

TEST_F(MainWindowTest, AcceptedCodeOpensAccessAnnouncesItAndVerifiesTraffic) {
  auto& w = open_window();
  DialogAnswerer answerer(w);
  answerer.code = QStringLiteral("123 456");
  answer_probes({quarantine()});
  click_connect();
  QTRY_VERIFY_WITH_TIMEOUT(journal_has(QStringLiteral("Trafic vers le réseau distant confirmé (10.8.0.1)")), 5000);
  EXPECT_TRUE(text_of("info_access").startsWith(QStringLiteral("Ouvert ✓ jusqu'à ")));
  EXPECT_TRUE(text_of("info_access").endsWith(QStringLiteral("(reste 1 h 00 min)")));
  EXPECT_FALSE(button("access_button")->isVisible());
  const auto& shown = dialogs::detail::shown();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back().title, QStringLiteral("Accès ouvert"));
  EXPECT_TRUE(
      shown.back().text.startsWith(QStringLiteral("Code accepté.\n\nAccès au réseau distant ouvert jusqu'au ")));
}

TEST_F(MainWindowTest, ExpiryShowsAtTheNextRefreshWithoutAskingTheServer) {
  code_valid_s_ = 30;
  auto& w = open_window();
  DialogAnswerer answerer(w);
  answerer.code = QStringLiteral("123456");
  answer_probes({quarantine()});
  click_connect();
  QTRY_VERIFY_WITH_TIMEOUT(text_of("info_access").startsWith(QStringLiteral("Ouvert ✓ jusqu'à ")), 5000);
  settle();
  const int asked = probes();
  advance(seconds(31));
  w.refresh_status();
  settle();
  EXPECT_EQ(text_of("info_access"), QStringLiteral("Autorisation expirée (code requis)"));
  EXPECT_TRUE(button("access_button")->isVisible());
  EXPECT_EQ(probes(), asked);
}

TEST_F(MainWindowTest, OpenAccessSurvivesTwoSilentProbesAndTheThirdClosesIt) {
  set_iface(true);
  answer_probes({open_no_end(), silent()});
  auto& w = open_window();
  QTRY_VERIFY_WITH_TIMEOUT(text_of("info_access") == QStringLiteral("Ouvert ✓"), 5000);
  for (int i = 1; i <= 3; ++i) {
    advance(seconds(60));
    w.refresh_status();  // stale: asked again
    QTRY_VERIFY_WITH_TIMEOUT(probes() == 1 + i, 5000);
    settle();
    if (i < 3) {
      EXPECT_EQ(text_of("info_access"), QStringLiteral("Ouvert ✓")) << i;
    }
  }
  QTRY_VERIFY(journal_has(QStringLiteral("Serveur d'authentification sans réponse — accès distant à reconfirmer")));
  EXPECT_NE(text_of("info_access"), QStringLiteral("Ouvert ✓"));
  EXPECT_TRUE(button("access_button")->isVisible());
}

TEST_F(MainWindowTest, AutoReconnectionIntoQuarantineOpensNoDialog) {
  set_iface(true);
  auto& w = open_window();
  DialogAnswerer answerer(w);
  settle();
  set_iface(false);  // the tunnel drops by itself
  w.refresh_status();
  settle();
  auto* timer = w.findChild<QTimer*>(QStringLiteral("reconnect_timer"));
  ASSERT_TRUE(timer->isActive());
  const QString hint = QStringLiteral("Code d'accès requis — bouton « Saisir le code d'accès »");
  ASSERT_EQ(journal_count(hint), 1);  // the probe at start, tunnel already up
  timer->setInterval(50);
  QTRY_VERIFY_WITH_TIMEOUT(journal_has(QStringLiteral("Auto-reconnexion…")), 5000);
  QTRY_VERIFY_WITH_TIMEOUT(journal_count(hint) == 2, 5000);
  settle();
  EXPECT_EQ(answerer.opened, 0);
  EXPECT_EQ(ups(), 1);
}

TEST_F(MainWindowTest, UserDisconnectionIsNotUndoneAndWithoutAPriorTunnelNothingConnects) {
  auto& w = open_window();
  auto* timer = w.findChild<QTimer*>(QStringLiteral("reconnect_timer"));
  timer->setInterval(30);
  QTest::qWait(300);
  EXPECT_EQ(ups(), 0);  // never up in this run: nothing to bring back

  set_iface(true);
  w.refresh_status();
  settle();
  click_connect();  // the user takes it down
  QTRY_VERIFY_WITH_TIMEOUT(journal_has(QStringLiteral("Tunnel WireGuard désactivé")), 5000);
  settle();
  timer->setInterval(30);
  QTest::qWait(400);
  EXPECT_EQ(ups(), 0);
  EXPECT_FALSE(journal_has(QStringLiteral("Auto-reconnexion…")));
}

TEST_F(MainWindowTest, SessionOfATunnelThatDropsIsClosedWithTheLastCounters) {
  auto& w = open_window();
  DialogAnswerer answerer(w);
  click_connect();
  QTRY_VERIFY_WITH_TIMEOUT(w.session_id().has_value() && answerer.opened == 1, 5000);
  settle();
  set_iface(false);  // gone by itself, no task running
  w.refresh_status();
  settle();
  EXPECT_FALSE(w.session_id());
  const auto sessions = history::get_sessions(5);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(sessions[0].end.has_value());
}

TEST_F(MainWindowTest, DisconnectionRecordsTheTrafficReadWhenItStarts) {
  auto& w = open_window();
  DialogAnswerer answerer(w);
  click_connect();
  QTRY_VERIFY_WITH_TIMEOUT(w.session_id().has_value() && answerer.opened == 1, 5000);
  settle();
  set_iface(true, 123456, 654321);
  click_connect();
  QTRY_VERIFY_WITH_TIMEOUT(journal_has(QStringLiteral("Tunnel WireGuard désactivé")), 5000);
  const auto sessions = history::get_sessions(1);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].rx, 123456u);
  EXPECT_EQ(sessions[0].tx, 654321u);
  EXPECT_FALSE(w.session_id());
}

TEST_F(MainWindowTest, ProfileCannotChangeWhileTheTunnelIsUp) {
  set_iface(true);
  auto& w = open_window();
  auto* combo = w.findChild<QComboBox*>(QStringLiteral("profile_combo"));
  combo->setCurrentText(QStringLiteral("Maison"));
  EXPECT_EQ(cfg_->active_profile(), "Bureau");
  EXPECT_EQ(combo->currentText(), QStringLiteral("Bureau"));
  ASSERT_FALSE(dialogs::detail::shown().empty());
  EXPECT_EQ(dialogs::detail::shown().back().text,
            QStringLiteral("Le tunnel est actif : déconnectez-vous avant de changer de profil."));

  set_iface(false);
  w.refresh_status();
  settle();
  combo->setCurrentText(QStringLiteral("Maison"));
  EXPECT_EQ(cfg_->active_profile(), "Maison");
  EXPECT_TRUE(journal_has(QStringLiteral("Profil chargé : Maison")));
}

TEST_F(MainWindowTest, AutoConnectAtStartLeavesAnUpTunnelAlone) {
  write_file(config_path(), std::string(CONFIG).replace(std::string(CONFIG).find("\"autostart\": false"), 18,
                                                        "\"autostart\": false, \"auto_connect_on_startup\": true"));
  cfg_ = std::make_unique<Config>(config_path());
  set_iface(true);
  open_window();
  QTest::qWait(800);
  settle();
  EXPECT_EQ(downs_, 0);
  EXPECT_EQ(ups(), 0);
  EXPECT_EQ(text_of("status_badge"), QStringLiteral("● Connecté"));
}

TEST_F(MainWindowTest, JournalShowsOutsideTextAsPlainTextAndClears) {
  log::log_event("<b>gras</b> & co", "error");
  auto& w = open_window();
  auto* list = w.findChild<QListWidget*>(QStringLiteral("log_list"));
  ASSERT_GE(list->count(), 1);
  auto* item = list->item(list->count() - 1);
  EXPECT_TRUE(item->text().endsWith(QStringLiteral("]  <b>gras</b> & co")));
  EXPECT_TRUE(item->toolTip().contains(QStringLiteral("&lt;b&gt;gras&lt;/b&gt; &amp; co")));
  w.findChild<QPushButton*>(QStringLiteral("clear_log_button"))->click();
  EXPECT_EQ(list->count(), 0);
  EXPECT_TRUE(log::get_events(5).empty());
}

TEST_F(MainWindowTest, QuitDuringAConnectionWaitsForTheTaskThenTakesTheTunnelDown) {
  shutdown::install(*cfg_);
  auto& w = open_window();
  up_delay_ms_ = 800;  // a password prompt answered late
  click_connect();
  QTRY_VERIFY(ups() == 1);
  w.prepare_quit();
  w.prepare_quit();  // once only
  EXPECT_FALSE(w.task_running());
  EXPECT_FALSE(fs::exists(root_ / "sys/class/net/obn0"));
  EXPECT_EQ(downs_, 1);
}

TEST_F(MainWindowTest, CloseHidesToTheTrayWhenAsked) {
  auto& w = open_window();
  w.close();
  EXPECT_FALSE(w.isVisible());
  EXPECT_FALSE(w.quitting());
}

}  // namespace
