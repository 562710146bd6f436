// The real main window, offscreen, on a machine that is the test's own: the
// tunnel tools answer through the runner hook (wg-quick up creates the
// interface in a private sysfs), the access server through the window's call
// seam, and message boxes are pre-answered.
#include "main_window_fixture.h"

#include <cstdlib>

#include "app/ui/theme/theme.h"

namespace {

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

// The details are built when first unfolded: complete, in their place
// between the state and the footer, in the window's looks, and showing what
// came before they existed (the summary, the journal in its order).
TEST_F(MainWindowTest, DetailsBuiltOnFirstUnfoldShowWhatCameBefore) {
  log::log_event("ligne du fichier", "info");
  auto& w = open_window();
  w.journal("ligne de la fenêtre", "warning");
  EXPECT_EQ(w.findChild<QWidget*>(QStringLiteral("details_panel")), nullptr);

  QTest::mouseClick(button("details_toggle"), Qt::LeftButton);
  settle();
  auto* panel = w.findChild<QWidget*>(QStringLiteral("details_panel"));
  ASSERT_NE(panel, nullptr);
  EXPECT_TRUE(panel->isVisible());
  const QWidget* above = w.findChild<QWidget*>(QStringLiteral("status_block"));
  const QWidget* below = w.findChild<QWidget*>(QStringLiteral("footer"));
  EXPECT_EQ(panel->geometry().top(), above->geometry().bottom() + 1);
  EXPECT_EQ(below->geometry().top(), panel->geometry().bottom() + 1);
  EXPECT_EQ(text_of("info_server"), QStringLiteral("198.51.100.1:51820"));
  EXPECT_EQ(text_of("info_access"), QStringLiteral("—"));
  const QStringList lines = journal_lines();
  ASSERT_EQ(lines.size(), 2);
  EXPECT_TRUE(lines[0].endsWith(QStringLiteral("]  ligne du fichier")));
  EXPECT_TRUE(lines[1].endsWith(QStringLiteral("]  ligne de la fenêtre")));

  // The panel's rules, set on it, paint as the window's own did.
  const QImage shot = w.grab().toImage();
  const auto colour_at = [&](const char* name) {
    const QWidget* part = w.findChild<QWidget*>(QString::fromLatin1(name));
    return shot.pixelColor(part->mapTo(&w, QPoint(part->width() - 3, 2))).name().toStdString();
  };
  EXPECT_EQ(colour_at("live_details"), theme::to_color(theme::BG).name().toStdString());
  EXPECT_EQ(colour_at("log_list"), theme::to_color(theme::BG_SUNKEN).name().toStdString());

  const int expanded = w.height();
  QTest::mouseClick(button("details_toggle"), Qt::LeftButton);
  QTest::mouseClick(button("details_toggle"), Qt::LeftButton);
  EXPECT_EQ(w.height(), expanded);
}

// The footer's buttons are raised buttons with an edge, in their resting
// colours until the pointer is over one (the window's one sheet names each).
TEST_F(MainWindowTest, FooterButtonsRestRaisedWithAVisibleEdge) {
  auto& w = open_window();
  settle();
  const QImage shot = w.grab().toImage();
  const auto near = [](const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) <= 3 && std::abs(a.green() - b.green()) <= 3 &&
           std::abs(a.blue() - b.blue()) <= 3;
  };
  const QColor fill = theme::to_color(theme::BG_RAISED);
  for (const char* name : {"admin_button", "history_button"}) {
    SCOPED_TRACE(name);
    QPushButton* b = button(name);
    ASSERT_FALSE(b->underMouse());
    const QPoint left = b->mapTo(&w, QPoint(0, b->height() / 2));
    const QColor inside = shot.pixelColor(left + QPoint(4, 0));
    EXPECT_TRUE(near(inside, fill)) << inside.name().toStdString();
    // The control's boundary against the footer it sits on: 3:1 at least.
    const QColor page = shot.pixelColor(left - QPoint(3, 0));
    EXPECT_GE(theme::contrast(shot.pixelColor(left), page), 3.0) << shot.pixelColor(left).name().toStdString();
  }
}

TEST_F(MainWindowTest, NothingClickableMovesAndOneStateKeepsOneHeight) {
  auto& w = open_window();
  const auto places = [&] {
    std::vector<QPoint> out;
    for (const char* name : {"connect_button", "access_button", "details_toggle", "admin_button", "history_button"})
      out.push_back(button(name)->mapTo(&w, QPoint(0, 0)));
    return out;
  };
  const int collapsed = w.height();
  EXPECT_EQ(collapsed, w.sizeHint().height());
  const auto at_start = places();
  QTest::mouseClick(button("details_toggle"), Qt::LeftButton);
  EXPECT_EQ(button("details_toggle")->text(), QStringLiteral("▴  Masquer le détail"));
  EXPECT_GT(w.height(), collapsed + 150);
  EXPECT_EQ(button("details_toggle")->mapTo(&w, QPoint(0, 0)), at_start[2]) << "the toggle stays under the pointer";
  const int expanded = w.height();
  EXPECT_EQ(w.width(), 430);

  // Values long enough to wrap do not make the details taller: one line each.
  cfg_->wg()["server_endpoint"] = "un-serveur-au-nom-vraiment-beaucoup-trop-long-pour-la-ligne.exemple.fr";
  w.refresh_status();
  settle();
  EXPECT_EQ(w.height(), expanded);
  EXPECT_TRUE(text_of("info_server").startsWith(QStringLiteral("un-serveur-au-nom")));
  QTest::mouseClick(button("details_toggle"), Qt::LeftButton);
  EXPECT_EQ(w.height(), collapsed);

  // Up in quarantine: the code button appears in its own place, the
  // connection's duration under the state; nothing moves, nothing grows.
  set_iface(true);
  w.refresh_status();
  settle();
  QTRY_VERIFY(button("access_button")->isVisible());
  EXPECT_EQ(button("access_button")->text(), QStringLiteral("🔐  Saisir le code d'accès"));
  QTRY_VERIFY_WITH_TIMEOUT(!text_of("duration_label").isEmpty(), 3000);
  EXPECT_EQ(places(), at_start);
  EXPECT_EQ(w.height(), collapsed);
  EXPECT_EQ(w.width(), 430);
}

TEST_F(MainWindowTest, EachStageOfTheTunnelReadsAsItselfAndADeadPeerNeverLooksHealthy) {
  up_delay_ms_ = 800;
  auto& w = open_window();
  DialogAnswerer answerer(w);
  answer_probes({quarantine()});
  const auto icon = [&] { return static_cast<flows::StateIcon>(w.property("state_icon").toInt()); };
  const auto colour = [](const QString& token) { return theme::to_color(token).name(); };
  EXPECT_EQ(icon(), flows::StateIcon::disconnected);
  // Each stage paints its own colours, the old ones gone: resting, hovered,
  // and a disabled button stays grey under the pointer.
  EXPECT_TRUE(text_painted_in("status_badge", theme::FAIL_TEXT));
  EXPECT_EQ(fill_of("connect_button"), colour(theme::OK_SOLID));
  EXPECT_EQ(fill_of("connect_button", true), colour(theme::OK_HOVER));
  click_connect();
  ASSERT_TRUE(w.task_running());
  EXPECT_EQ(text_of("status_badge"), QStringLiteral("● Connexion…"));
  EXPECT_EQ(button("connect_button")->text(), QStringLiteral("Connexion…"));
  EXPECT_FALSE(button("connect_button")->isEnabled());
  EXPECT_TRUE(text_painted_in("status_badge", theme::WARN_TEXT));
  EXPECT_FALSE(text_painted_in("status_badge", theme::FAIL_TEXT));
  EXPECT_EQ(fill_of("connect_button"), colour(theme::BG_RAISED));
  EXPECT_EQ(fill_of("connect_button", true), colour(theme::BG_RAISED));
  EXPECT_EQ(icon(), flows::StateIcon::connecting);
  QTRY_VERIFY_WITH_TIMEOUT(answerer.opened == 1, 5000);
  settle();
  EXPECT_EQ(text_of("status_badge"), QStringLiteral("● Connecté — en quarantaine"));
  EXPECT_TRUE(button("connect_button")->isEnabled());
  EXPECT_EQ(fill_of("connect_button"), colour(theme::FAIL_SOLID));
  EXPECT_EQ(fill_of("connect_button", true), colour(theme::FAIL_SOLID));
  EXPECT_TRUE(text_painted_in("status_badge", theme::WARN_TEXT));
  EXPECT_EQ(fill_of("access_button"), colour(theme::WARN_SOLID)) << "the code is expected";
  EXPECT_EQ(icon(), flows::StateIcon::connecting) << "access closed: not the plain connected shield";

  // The server does not know the key: wg shows the peer, never a handshake.
  wg_show_ =
      "interface: obn0\n  listening port: 40000\n\npeer: 5bXq5pB2ZP7yI8Ya6LHqz3Rr3m3C2e2hc6nHqkS3oF4=\n"
      "  endpoint: 198.51.100.1:51820\n  allowed ips: 10.8.0.0/24\n  transfer: 0 B received, 1.48 KiB sent\n";
  w.refresh_status();
  settle();
  EXPECT_EQ(text_of("info_handshake"), QStringLiteral("jamais"));
  EXPECT_EQ(text_of("status_badge"), QStringLiteral("● Connexion non établie"));
  EXPECT_EQ(icon(), flows::StateIcon::connecting);
  EXPECT_EQ(text_of("ping_badge"), QStringLiteral("hors ligne"));
  // The endpoint answers pings outside the tunnel (12 ms here): once the first
  // latency query after the connection is due, that still is no latency of it.
  QTest::qWait(MainWindow::FIRST_PING_DELAY_MS);
  EXPECT_EQ(text_of("ping_badge"), QStringLiteral("hors ligne"));
  EXPECT_EQ(w.findChild<QLabel*>(QStringLiteral("ping_badge"))->property("css_key").toString(), QStringLiteral("bad"));
  EXPECT_TRUE(text_painted_in("ping_badge", theme::PING_BAD_FG));

  wg_show_ += "  latest handshake: 3 seconds ago\n";
  w.refresh_status();
  settle();
  EXPECT_NE(text_of("info_handshake"), QStringLiteral("jamais"));
  EXPECT_EQ(text_of("status_badge"), QStringLiteral("● Connecté — en quarantaine"));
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
  EXPECT_EQ(fill_of("access_button"), theme::to_color(theme::BG_RAISED).name());
  EXPECT_EQ(fill_of("access_button", true), theme::to_color(theme::ACCENT_HOVER).name());
  (void)w;
}

TEST_F(MainWindowTest, AcceptedCodeOpensAccessAnnouncesItAndVerifiesTraffic) {
  auto& w = open_window();
  DialogAnswerer answerer(w);
  answerer.code = QStringLiteral("123 456");
  answer_probes({quarantine()});
  click_connect();
  QTRY_VERIFY_WITH_TIMEOUT(journal_has(QStringLiteral("Trafic vers le réseau distant confirmé (10.8.0.1)")), 5000);
  // The access row is redrawn by the status read asked once the code was
  // accepted; on a loaded machine it may answer after the traffic check.
  settle();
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

// A session an earlier run left open is continued when the tunnel is found
// up at start and closed when it is found down; one obrelinctl opens is taken
// over when its tunnel comes up. The look is made off the interface thread.
TEST_F(MainWindowTest, SessionLeftOpenIsContinuedOrClosedAtStartAndTakenOverWhenTheTunnelComesUp) {
  history::detail::set_clock(1709647629);
  const auto left_up = history::start_session("198.51.100.1", "Bureau");
  set_iface(true);
  auto& first = open_window();
  EXPECT_EQ(first.session_id(), left_up);
  set_iface(false);  // gone by itself
  first.refresh_status();
  settle();
  EXPECT_FALSE(first.session_id());
  window_->prepare_quit();

  history::detail::set_clock(1709647629 + 60);
  const auto left_down = history::start_session("198.51.100.1", "Bureau");
  auto& w = open_window();
  EXPECT_FALSE(w.session_id());
  history::detail::set_clock(1709647629 + 120);
  const auto by_ctl = history::start_session("198.51.100.1", "Bureau");
  set_iface(true);
  w.refresh_status();
  settle();
  EXPECT_EQ(w.session_id(), by_ctl);
  history::detail::set_clock(0);

  const auto sessions = history::get_sessions(5);
  ASSERT_EQ(sessions.size(), 3u);
  EXPECT_EQ(sessions[0].id, by_ctl);
  EXPECT_FALSE(sessions[0].end);
  EXPECT_EQ(sessions[1].id, left_down);
  EXPECT_TRUE(sessions[1].end);
  EXPECT_EQ(sessions[2].id, left_up);
  EXPECT_TRUE(sessions[2].end);
}

// A click before the first status read is shown: the disconnection closes
// the session left open with the traffic it read, and the status read, which
// finds the tunnel down afterwards, does not close it first without it.
TEST_F(MainWindowTest, DisconnectionBeforeTheFirstReadClosesTheSessionLeftOpenWithItsTraffic) {
  const auto left = history::start_session("198.51.100.1", "Bureau");
  set_iface(true, 123456, 654321);
  show_delay_ms_ = 600;  // the first read waits on wg
  window_ = std::make_unique<MainWindow>(*cfg_);
  window_->show();
  ASSERT_TRUE(window_->status_read_running());
  click_connect();
  QTRY_VERIFY_WITH_TIMEOUT(journal_has(QStringLiteral("Tunnel WireGuard désactivé")), 5000);
  show_delay_ms_ = 0;
  settle();
  EXPECT_FALSE(window_->session_id());
  const auto sessions = history::get_sessions(5);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].id, left);
  EXPECT_TRUE(sessions[0].end);
  EXPECT_EQ(sessions[0].rx, 123456u);
  EXPECT_EQ(sessions[0].tx, 654321u);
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
  answer_probes({open_no_end()});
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
  auto* list = w.details()->findChild<QListWidget*>(QStringLiteral("log_list"));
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
  // The task records on its own thread: nothing it may have opened stays open.
  for (const auto& s : history::get_sessions()) EXPECT_TRUE(s.end.has_value()) << s.id;
}

// Unseen, the duration and the latency badge are not repainted; shown again
// they are up to date at once and their timers run again. The duration's
// timer runs only while connected.
TEST_F(MainWindowTest, HiddenWindowRepaintsNothingAndIsUpToDateOnceShownAgain) {
  auto pings = std::make_shared<std::atomic<int>>(0);
  auto c = base_calls_;
  c.ping_or_handshake = [pings](const Config&) {
    ++*pings;
    return wireguard::LivenessReading{12, "ping"};
  };
  MainWindow::set_calls_for_tests(c);
  auto& w = open_window();
  auto* clock = w.findChild<QTimer*>(QStringLiteral("clock_timer"));
  auto* ping = w.findChild<QTimer*>(QStringLiteral("ping_timer"));
  EXPECT_FALSE(clock->isActive()) << "nothing to count while disconnected";
  set_iface(true);
  w.refresh_status();
  settle();
  ASSERT_TRUE(clock->isActive());
  ping->setInterval(30);
  QTRY_VERIFY_WITH_TIMEOUT(*pings > 0, 5000);

  w.hide();
  EXPECT_FALSE(clock->isActive());
  EXPECT_FALSE(ping->isActive());
  QTest::qWait(100);
  const int asked = *pings;
  const QString shown = text_of("duration_label");
  QTest::qWait(1200);
  EXPECT_EQ(*pings, asked);
  EXPECT_EQ(text_of("duration_label"), shown);

  w.show();
  EXPECT_NE(text_of("duration_label"), shown);
  EXPECT_TRUE(text_of("duration_label").startsWith(QStringLiteral("Connecté depuis ")));
  EXPECT_TRUE(clock->isActive());
  EXPECT_TRUE(ping->isActive());
  QTRY_VERIFY_WITH_TIMEOUT(*pings > asked, 5000);

  set_iface(false);
  w.refresh_status();
  settle();
  EXPECT_FALSE(clock->isActive());
  EXPECT_TRUE(text_of("duration_label").isEmpty());
}

TEST_F(MainWindowTest, CloseHidesToTheTrayOnlyWhenATrayIconCanBringItBack) {
  auto& w = open_window();
  w.set_tray_present(true);
  w.close();
  EXPECT_FALSE(w.isVisible());
  EXPECT_FALSE(w.quitting());

  // Without a tray icon the window would be gone for good: closing quits,
  // after the network is restored.
  shutdown::install(*cfg_);
  w.show();
  set_iface(true);
  w.set_tray_present(false);
  w.close();
  EXPECT_TRUE(w.quitting());
  EXPECT_FALSE(fs::exists(root_ / "sys/class/net/obn0"));
}

}  // namespace
