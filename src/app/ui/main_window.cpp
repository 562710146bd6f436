#include "app/ui/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHideEvent>
#include <QShowEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "app/core/history.h"
#include "app/core/log.h"
#include "app/utils/process.h"
#include "app/core/shutdown.h"
#include "app/flows/resume.h"
#include "app/flows/status_view.h"
#include "app/ui/access_code_dialog.h"
#include "app/ui/dialogs.h"
#include "app/ui/history_dialog.h"
#include "app/ui/update_banner.h"
#include "app/ui/theme/look.h"
#include "app/ui/theme/theme.h"
#include "app/ui/widgets/eliding_combo.h"
#include "app/ui/widgets/bw_graph.h"
#include "app/ui/widgets/elided_label.h"
#include "app/ui/widgets/first_frame.h"
#include "app/ui/widgets/icons.h"
#include "app/ui/widgets/input_guards.h"
#include "app/ui/worker.h"
#include "app/utils/platform_utils.h"
#include "app/utils/relaunch.h"
#include "app/version.h"

namespace obrelin {
namespace {

MainWindow::Calls g_test_calls;
std::function<flows::TimePoint()> g_test_clock;

QString qs(const std::string& s) { return QString::fromStdString(s); }
QString tok(const std::string& role) { return theme::detail::token(qs(role)); }

// The hovered colour is a solid one: its text is ON_SOLID, whatever the
// resting text colour (dark text on the hovered accent read at 1.8:1).
// `selector` is QPushButton in a button's own sheet, its names in the window's.
// A raised (secondary) button takes an `edge`; on hover it is the hover colour.
QString button_css(const QString& bg, const QString& hover, const QString& fg, int size, bool bold, int radius,
                   const QString& selector = QStringLiteral("QPushButton"), const QString& edge = {}) {
  QStringList hovered = selector.split(QLatin1Char(','));
  for (QString& one : hovered) one = one.trimmed() + QStringLiteral(":hover");
  return QStringLiteral(
             "%8 { background: %1; color: %2; font-size: %3px; font-weight: %4; border-radius: %5px; "
             "border: %9; }"
             "%10 { background: %6; color: %7;%11 }")
      .arg(bg, fg, QString::number(size), bold ? QStringLiteral("bold") : QStringLiteral("normal"),
           QString::number(radius), hover, theme::ON_SOLID, selector,
           edge.isEmpty() ? QStringLiteral("none") : QStringLiteral("1px solid ") + edge)
      .arg(hovered.join(QStringLiteral(", ")),
           edge.isEmpty() ? QString() : QStringLiteral(" border-color: ") + hover + QLatin1Char(';'));
}

flows::TimePoint now() { return g_test_clock ? g_test_clock() : flows::Clock::now(); }

// The window's icon and the header's pixmap of each state.
constexpr int WINDOW_ICON = 32;
constexpr int HEADER_ICON = 36;
QIcon icon_of(flows::StateIcon kind, int size) {
  switch (kind) {
    case flows::StateIcon::connected: return icons::icon_connected(size);
    case flows::StateIcon::connecting: return icons::icon_connecting(size);
    case flows::StateIcon::disconnected: break;
  }
  return icons::icon_disconnected(size);
}

// The icons a task may end on, drawn while it runs (once per process, each in
// an event of its own): the first drawing loads the letter's font, over ten
// milliseconds that would otherwise follow the task's end.
void draw_ahead(QObject* context) {
  for (const auto kind : {flows::StateIcon::connected, flows::StateIcon::disconnected})
    for (const int size : {WINDOW_ICON, HEADER_ICON})
      QTimer::singleShot(0, context, [kind, size] {
        const QIcon icon = icon_of(kind, size);
        for (const QSize& each : icon.availableSizes()) icon.pixmap(each);
      });
}

// The height of one line of text at `size` pixels: what the sheet's
// font-size gives, known before the sheet is applied.
int line_height(const QWidget* w, int size) {
  QFont f = w->font();
  f.setPixelSize(size);
  return QFontMetrics(f).height();
}

using DnsCheck = std::function<std::optional<OpResult>(const Config&, const flows::JournalFn&)>;

// The DNS health check after a connection change, its lines added to `lines`.
void run_dns_check(const Config& cfg, const DnsCheck& call, std::vector<flows::JournalLine>& lines) {
  const flows::JournalFn collect = [&lines](const std::string& m, const std::string& k) { lines.push_back({m, k}); };
  try {
    if (call)
      call(cfg, collect);
    else
      flows::check_dns_health(cfg, collect);
  } catch (...) {
  }
}

log::Lines lines_of(const std::vector<flows::JournalLine>& lines) {
  log::Lines out;
  for (const auto& l : lines) out.emplace_back(l.message, l.kind);
  return out;
}

// As the task worker reports an exception.
OpResult guarded(const std::function<OpResult()>& task) {
  try {
    return task();
  } catch (const std::exception& e) {
    return {false, e.what()};
  } catch (...) {
    return {false, "erreur inconnue"};
  }
}

}  // namespace

// Written by the task's thread before its end is signalled, read on the
// interface thread after it (or after waiting for the thread at quit).
struct MainWindow::TaskRecords {
  bool disconnect = false;
  bool recorded = false;  // the history and journal were written for the result
  std::vector<flows::JournalLine> journal;
  std::optional<std::int64_t> session_started;
  bool session_closed = false;
  wireguard::ByteCounters counters;  // a disconnection's, read as it starts
};

// The first look after the start at a session left open (an earlier run
// killed, a power cut) is made once, off the interface thread: by the first
// status read, or by a tunnel task begun before that read was shown, which
// then deals with that session itself. The status read closes such a session
// when it finds the tunnel down: it must never take a task's own new session
// for it, so the task claims the look before it records anything.
class MainWindow::FirstLook {
 public:
  // True for the one caller that makes the look; `look` runs under the lock,
  // so that a task's claim waits for a look under way.
  bool take(const std::function<void()>& look = nullptr) {
    const std::lock_guard lock(mutex_);
    if (taken_) return false;
    taken_ = true;
    if (look) look();
    return true;
  }

 private:
  std::mutex mutex_;
  bool taken_ = false;
};

void MainWindow::set_calls_for_tests(Calls calls) { g_test_calls = std::move(calls); }
void MainWindow::set_clock_for_tests(std::function<flows::TimePoint()> clock) { g_test_clock = std::move(clock); }

// The window's looks are one sheet, set on the central widget once the whole
// tree is built: each widget is then polished once, against one parsed sheet.
// A sheet per widget, set before the widget had its parent, cost the
// start-up tens of milliseconds of re-polishing. The looks that follow the
// state are rules of it too, selected by a property (add_state_rules).
void MainWindow::add_rule(const QString& key, const QString& css) {
  if (css_keys_.insert(key).second) window_css_ += css;
}

// Every widget of the window names its own background rule, so a rule never
// leaks into the children (a bare declaration would style them all).
void MainWindow::paint_background(QWidget* w, const QString& name, const QString& color) {
  w->setObjectName(name);
  w->setAttribute(Qt::WA_StyledBackground, true);
  add_rule(QLatin1Char('#') + name, QStringLiteral("#%1 { background: %2; }").arg(name, color));
}

// Text of one colour and size, named by a property that the window's sheet
// gives a rule: labels that look alike share it.
void MainWindow::text_look(QLabel* l, const QString& color, int size, bool bold) {
  const QString look = QStringLiteral("%1;%2;%3").arg(color).arg(size).arg(bold ? 1 : 0);
  auto [it, added] = text_looks_.try_emplace(look, QStringLiteral("t%1").arg(text_looks_.size()));
  l->setProperty("look", it->second);
  if (added)
    window_css_ +=
        QStringLiteral("QLabel[look=\"%1\"] { color: %2; font-size: %3px; background: transparent;%4 }")
            .arg(it->second, color, QString::number(size), bold ? QStringLiteral(" font-weight: bold;") : QString());
}

// A value of the details: one line whatever its text (cut with "…", whole in
// its tooltip), so that the panel's height never follows the values.
QLabel* MainWindow::value_label(const QString& color, int size) {
  auto* l = new widgets::ElidedLabel(QStringLiteral("—"));
  text_look(l, color, size, false);
  l->setFixedHeight(line_height(l, size));
  return l;
}

MainWindow::MainWindow(Config& cfg, QWidget* parent) : QMainWindow(parent), cfg_(cfg), calls_(g_test_calls) {
  setWindowTitle(QStringLiteral("Obrelin"));
  setFixedWidth(WIDTH);
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint);
  status_jobs_ = new JobThread(this);
  ping_jobs_ = new JobThread(this);
  first_look_ = std::make_shared<FirstLook>();

  build_ui();
  // Set at once, the window's icon would be drawn at every size while the
  // window is created, before its first frame.
  widgets::after_first_frame(this, [this] {
    first_frame_shown_ = true;
    setWindowIcon(window_icon_);
  });
  details_expanded_ = false;
  sync_window_height();

  auto make_timer = [this](QTimer*& t, int ms, void (MainWindow::*slot)(), bool start) {
    t = new QTimer(this);
    t->setInterval(ms);
    connect(t, &QTimer::timeout, this, slot);
    if (start) t->start();
  };
  make_timer(status_timer_, STATUS_MS, &MainWindow::refresh_status, true);
  make_timer(clock_timer_, CLOCK_MS, &MainWindow::tick_duration, false);
  make_timer(bw_timer_, BW_MS, &MainWindow::update_bw, true);
  make_timer(ping_timer_, PING_MS, &MainWindow::update_ping, true);
  make_timer(reconnect_timer_, flows::reconnect_period_ms(cfg_), &MainWindow::check_reconnect, false);
  update_check_timer_ = new QTimer(this);
  update_check_timer_->setSingleShot(true);
  update_check_timer_->setInterval(flows::UPDATE_FIRST_CHECK_MS);
  connect(update_check_timer_, &QTimer::timeout, this, &MainWindow::check_update);
  connect(this, &MainWindow::update_progress, this, &MainWindow::on_download_progress, Qt::QueuedConnection);
  status_timer_->setObjectName(QStringLiteral("status_timer"));
  clock_timer_->setObjectName(QStringLiteral("clock_timer"));
  ping_timer_->setObjectName(QStringLiteral("ping_timer"));
  reconnect_timer_->setObjectName(QStringLiteral("reconnect_timer"));

  reload_log();
  refresh_status();
  reload_profiles();
  warn_foreign_interfaces();

  // Auto-connect only brings the tunnel up: a restart with the tunnel still
  // up must not take it down.
  if (cfg_.get({"ui", "auto_connect_on_startup"}, false) == true && cfg_.configured())
    QTimer::singleShot(AUTO_CONNECT_DELAY_MS, this, [this] {
      if (!quitting_) connect_if_down();
    });
}

MainWindow::~MainWindow() {
  // A worker still running here would be destroyed with the window, which
  // aborts the process: detach it instead (prepare_quit normally waited).
  for (QThread* t : std::initializer_list<QThread*>{worker_, probe_worker_, reach_worker_, update_worker_})
    if (t != nullptr) worker::wait_before_quit(t);
  status_jobs_->stop(worker::QUIT_WAIT_MS);
  ping_jobs_->stop(worker::QUIT_WAIT_MS);
}

// ---------------------------------------------------------------- construction

QLabel* MainWindow::lbl(const QString& text, int fixed, const QString& color, int size, bool bold) {
  auto* l = new QLabel(text);
  l->setTextFormat(Qt::PlainText);
  text_look(l, color.isEmpty() ? theme::TEXT : color, size, bold);
  if (fixed != 0) l->setFixedWidth(fixed);
  return l;
}

QWidget* MainWindow::hsep() {
  auto* line = new QWidget;
  line->setFixedHeight(1);
  paint_background(line, QStringLiteral("hsep"), theme::BG_SUNKEN);
  return line;
}

QWidget* MainWindow::section_header(const QString& title, const QString& btn_text, std::function<void()> btn_slot) {
  auto* bar = new QWidget;
  bar->setFixedHeight(24);
  paint_background(bar, QStringLiteral("section_header"), theme::BG_SUNKEN);
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(12, 0, 12, 0);
  row->addWidget(lbl(title, 0, theme::TEXT_FAINT, 10, true));
  row->addStretch();
  if (!btn_text.isEmpty() && btn_slot) {
    auto* b = new QPushButton(btn_text);
    b->setObjectName(QStringLiteral("clear_log_button"));
    b->setFixedHeight(18);
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    add_rule(QStringLiteral("#clear_log_button"),
             QStringLiteral("#clear_log_button { background: transparent; color: %1; font-size: 10px; border: none; "
                            "padding: 0 4px; }"
                            "#clear_log_button:hover { color: %2; }")
                 .arg(theme::TEXT_MUTED, theme::TEXT));
    connect(b, &QPushButton::clicked, this, [slot = std::move(btn_slot)] { slot(); });
    row->addWidget(b);
  }
  return bar;
}

void MainWindow::build_ui() {
  auto* central = new QWidget;
  paint_background(central, QStringLiteral("central"), theme::BG);
  auto* v = new QVBoxLayout(central);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  v->addWidget(build_header());
  v->addWidget(build_status_action());
  // The details go here (details()), when first unfolded.
  v->addWidget(build_footer());
  // The update banner goes last (offer_banner()), when an offer first comes.
  central_layout_ = v;
  add_state_rules();
  // Set before the sheet, the state's properties are read by its one polish.
  // The first frame shows the state and its shield; a later read that finds
  // the same state changes nothing.
  set_ping_badge(flows::offline_ping_badge());
  style_access_button(false);
  show_state();
  setCentralWidget(central);
  central->setStyleSheet(window_css_);
}

// Every value the state's properties can take has its rule, written once:
// a new state then polishes its own few widgets again instead of parsing a
// sheet for each. The id and the property outrank the plain rules of the
// labels' looks; within one selector, the disabled rule comes after the
// hovered one and wins over it, as it did in the widgets' own sheets.
void MainWindow::add_state_rules() {
  const flows::StateRoles& roles = flows::state_roles();
  for (const auto& role : roles.badge)
    window_css_ += QStringLiteral("#status_badge[role=\"%1\"] { color: %2; }").arg(qs(role), tok(role));
  for (const auto& role : roles.duration)
    window_css_ += QStringLiteral("#duration_label[role=\"%1\"] { color: %2; }").arg(qs(role), tok(role));
  for (const auto& [rest, hover] : roles.button) {
    const QString selector = QStringLiteral("#connect_button[role=\"%1+%2\"]").arg(qs(rest), qs(hover));
    window_css_ +=
        button_css(tok(rest), tok(hover), theme::ON_SOLID, 14, true, 6, selector) +
        QStringLiteral("%1:disabled { background: %2; color: %3; }").arg(selector, theme::BG_RAISED, theme::TEXT_FAINT);
  }
  window_css_ += QStringLiteral("#ping_badge { border-radius: 12px; font-size: 10px; font-weight: bold; }");
  for (const auto& [key, css] : theme::PING_CSS)
    window_css_ += QStringLiteral("#ping_badge[css_key=\"%1\"] { %2 }").arg(key, css);
  for (const bool expected : {false, true}) {
    const QString bg = expected ? theme::WARN_SOLID : theme::BG_RAISED;
    const QString hover = expected ? theme::WARN_HOVER : theme::ACCENT_HOVER;
    const QString fg = expected ? theme::ON_SOLID : theme::TEXT;
    const QString selector = QStringLiteral("#access_button[expected=\"%1\"]")
                                 .arg(expected ? QStringLiteral("true") : QStringLiteral("false"));
    window_css_ +=
        QStringLiteral(
            "%7 { background: %1; color: %2; font-size: 12px; font-weight: %3; border-radius: 6px; "
            "border: %6; }"
            "%7:hover { background: %4; color: %5; border-color: %4; }")
            .arg(bg, fg, expected ? QStringLiteral("bold") : QStringLiteral("normal"), hover, theme::ON_SOLID,
                 QStringLiteral("1px solid ") + (expected ? bg : theme::BUTTON_EDGE), selector);
  }
}

// Qt does not follow a property the sheet selects on: the widget is polished
// again, and only when the value changed. Before the window's sheet is set,
// its first polish reads the value.
void MainWindow::set_look(QWidget* w, const char* name, const QVariant& value) {
  if (w->property(name) == value) return;
  w->setProperty(name, value);
  // The sheet is set right after the central widget (build_ui).
  if (centralWidget() == nullptr) return;
  w->style()->unpolish(w);
  w->style()->polish(w);
  w->update();
}

QWidget* MainWindow::build_header() {
  auto* header = new QWidget;
  header->setFixedHeight(64);
  paint_background(header, QStringLiteral("header"), theme::BG_SUNKEN);
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(14, 8, 14, 8);

  header_icon_ = new QLabel;
  header_icon_->setObjectName(QStringLiteral("header_icon"));
  header_icon_->setFixedSize(36, 36);
  header_icon_->setAlignment(Qt::AlignCenter);
  add_rule(QStringLiteral("#header_icon"), QStringLiteral("#header_icon { background: transparent; }"));
  row->addWidget(header_icon_);

  auto* title = lbl(QStringLiteral("Obrelin"), 0, theme::TEXT, 16, true);
  title->setObjectName(QStringLiteral("title_label"));
  row->addWidget(title);
  row->addStretch();

  auto* col = new QVBoxLayout;
  col->setSpacing(1);
  // Muted, not faint: at 9 pixels the glyphs are too thin to reach the faint
  // colour's contrast.
  auto* caption = lbl(QStringLiteral("Profil actif"), 0, theme::TEXT_MUTED, 9);
  caption->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  col->addWidget(caption);
  profile_combo_ = new ElidingComboBox;
  profile_combo_->setObjectName(QStringLiteral("profile_combo"));
  // Named for what it chooses; a reader says its value after the name.
  profile_combo_->setAccessibleName(QStringLiteral("Profil actif"));
  profile_combo_->setFixedHeight(22);
  profile_combo_->setMinimumWidth(150);
  profile_combo_->setMaximumWidth(200);
  // An arrow and an edge: without them the selector read as a text field.
  add_rule(
      QStringLiteral("#profile_combo"),
      QStringLiteral("#profile_combo { background: %1; color: %2; border: 1px solid %4; border-radius: 3px; "
                     "font-size: 10px; padding: 0 6px; }"
                     "#profile_combo:focus { border: 1px solid %5; }"
                     "#profile_combo::drop-down { subcontrol-origin: padding; subcontrol-position: center right; "
                     "width: 14px; border: none; }"
                     "#profile_combo::down-arrow { image: %6; width: 9px; height: 9px; }"
                     "#profile_combo QAbstractItemView { background: %1; color: %3; selection-background-color: %7; "
                     "selection-color: %8; }")
          .arg(theme::BG_RAISED, theme::ACCENT_LIGHT, theme::TEXT, theme::BORDER, theme::FOCUS_RING,
               theme::arrow_url(QStringLiteral("down"), theme::TEXT), theme::ACCENT, theme::ON_SOLID));
  connect(profile_combo_, qOverload<int>(&QComboBox::currentIndexChanged), this, &MainWindow::on_profile_changed);
  widgets::guard_wheel(profile_combo_);
  col->addWidget(profile_combo_);
  row->addLayout(col);
  return header;
}

QWidget* MainWindow::build_status_action() {
  auto* block = new QWidget;
  paint_background(block, QStringLiteral("status_block"), theme::BG_RAISED);
  auto* v = new QVBoxLayout(block);
  v->setContentsMargins(14, 12, 14, 12);
  v->setSpacing(8);

  // The badge sits on the state's own line, centred on it; the duration goes
  // underneath. Centred on both lines, it hung below the text it qualifies.
  auto* col = new QVBoxLayout;
  col->setSpacing(1);
  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  status_badge_ = lbl(QStringLiteral("● Déconnecté"), 0, theme::FAIL_TEXT, 15, true);
  status_badge_->setObjectName(QStringLiteral("status_badge"));
  row->addWidget(status_badge_, 0, Qt::AlignVCenter);
  row->addStretch();
  ping_badge_ = new QLabel;
  ping_badge_->setObjectName(QStringLiteral("ping_badge"));
  ping_badge_->setTextFormat(Qt::PlainText);
  ping_badge_->setFixedSize(66, 24);
  ping_badge_->setAlignment(Qt::AlignCenter);
  row->addWidget(ping_badge_, 0, Qt::AlignVCenter);
  col->addLayout(row);
  duration_label_ = lbl(QString(), 0, theme::TEXT_FAINT, 11);
  duration_label_->setObjectName(QStringLiteral("duration_label"));
  // Empty until connected: its line is kept so that the row keeps its height.
  duration_label_->setFixedHeight(line_height(duration_label_, 11));
  col->addWidget(duration_label_);
  v->addLayout(col);

  connect_button_ = new QPushButton(QStringLiteral("Se connecter"));
  connect_button_->setObjectName(QStringLiteral("connect_button"));
  connect_button_->setFixedHeight(44);
  connect_button_->setCursor(Qt::PointingHandCursor);
  connect(connect_button_, &QPushButton::clicked, this, &MainWindow::on_connect);
  v->addWidget(connect_button_);

  // One row of fixed height: the code button keeps its place while hidden,
  // and the details toggle beside it never moves.
  auto* access_row = new QHBoxLayout;
  access_row->setSpacing(8);
  // Its text comes when it is first shown: hidden, the button keeps its place
  // by its stretch, and sizing a text it does not show cost the first frame a
  // font of its own (the emoji's, at its size).
  access_button_ = new QPushButton;
  access_button_->setObjectName(QStringLiteral("access_button"));
  access_button_->setFixedHeight(32);
  access_button_->setCursor(Qt::PointingHandCursor);
  QSizePolicy keep = access_button_->sizePolicy();
  keep.setRetainSizeWhenHidden(true);
  access_button_->setSizePolicy(keep);
  access_button_->setVisible(false);
  connect(access_button_, &QPushButton::clicked, this, &MainWindow::request_access_code);
  access_row->addWidget(access_button_, 1);

  details_toggle_ = new QPushButton(QStringLiteral("▾  Afficher le détail"));
  details_toggle_->setObjectName(QStringLiteral("details_toggle"));
  details_toggle_->setAccessibleName(QStringLiteral("Afficher le détail"));
  details_toggle_->setFixedHeight(20);
  details_toggle_->setFixedWidth(
      details_toggle_->fontMetrics().horizontalAdvance(QStringLiteral("▴  Masquer le détail")) + 40);
  details_toggle_->setCursor(Qt::PointingHandCursor);
  add_rule(QStringLiteral("#details_toggle"),
           QStringLiteral("#details_toggle { background: transparent; color: %1; font-size: 10px; border: none; }"
                          "#details_toggle:hover { color: %2; }")
               .arg(theme::TEXT_FAINT, theme::TEXT));
  connect(details_toggle_, &QPushButton::clicked, this, &MainWindow::toggle_details);
  access_row->addWidget(details_toggle_, 0, Qt::AlignVCenter);
  v->addLayout(access_row);
  return block;
}

QWidget* MainWindow::details() {
  if (details_panel_ != nullptr) return details_panel_;
  // Its own rules are the ones the window's sheet did not have: set on the
  // panel, they join the window's for the panel's widgets, and the rest of
  // the window is not polished again.
  const auto known = window_css_.size();
  details_panel_ = build_details();
  details_panel_->setStyleSheet(window_css_.mid(known));
  central_layout_->insertWidget(2, details_panel_);
  details_panel_->setVisible(details_expanded_);
  for (const auto& [key, text] : std::exchange(info_text_, {})) info_labels_[key]->setText(text);
  bw_graph_->set_series(std::exchange(bw_series_, {}));
  for (auto& line : std::exchange(log_lines_, {})) put_log_line(std::move(line));
  return details_panel_;
}

// Until the details are built their values wait here; then the labels hold them.
void MainWindow::set_info(const std::string& key, const QString& text) {
  if (const auto it = info_labels_.find(key); it != info_labels_.end())
    it->second->setText(text);
  else
    info_text_[key] = text;
}

QWidget* MainWindow::build_details() {
  auto* panel = new QWidget;
  panel->setObjectName(QStringLiteral("details_panel"));
  auto* v = new QVBoxLayout(panel);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  v->addWidget(hsep());
  v->addWidget(build_dynamic_details());
  v->addWidget(hsep());
  v->addWidget(build_config_summary());
  v->addWidget(hsep());
  v->addWidget(section_header(QStringLiteral("📊 Bande passante")));
  bw_graph_ = new BandwidthGraph;
  bw_graph_->setObjectName(QStringLiteral("bw_graph"));
  bw_graph_->setFixedHeight(75);
  v->addWidget(bw_graph_);
  v->addWidget(hsep());
  v->addWidget(section_header(QStringLiteral("📋 Journal"), QStringLiteral("Effacer"), [this] { clear_log(); }));

  log_list_ = new QListWidget;
  log_list_->setObjectName(QStringLiteral("log_list"));
  log_list_->setFixedHeight(78);
  log_list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  add_rule(QStringLiteral("#log_list"),
           QStringLiteral("#log_list { background: %1; color: %2; border: none; font-size: 10px; "
                          "font-family: Courier; }"
                          "#log_list::item { padding: 1px 6px; }")
                   .arg(theme::BG_SUNKEN, theme::ACCENT_LIGHT) +
               theme::scoped(QStringLiteral("#log_list"), theme::scroll_bar_style(theme::BG_SUNKEN)));
  v->addWidget(log_list_);
  v->addWidget(hsep());
  return panel;
}

QWidget* MainWindow::build_dynamic_details() {
  auto* box = new QWidget;
  paint_background(box, QStringLiteral("live_details"), theme::BG);
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(14, 8, 14, 8);
  row->setSpacing(16);
  const std::pair<const char*, QString> items[] = {{"rx_tx", QStringLiteral("↕️  Transfert")},
                                                   {"handshake", QStringLiteral("🤝  Handshake")}};
  for (const auto& [key, caption] : items) {
    auto* col = new QVBoxLayout;
    col->setSpacing(2);
    col->addWidget(lbl(caption, 0, theme::TEXT_FAINT, 10));
    auto* value = value_label(theme::ACCENT_LIGHT, 13);
    value->setObjectName(QStringLiteral("info_%1").arg(QLatin1String(key)));
    col->addWidget(value);
    info_labels_[key] = value;
    row->addLayout(col, 1);
  }
  return box;
}

QWidget* MainWindow::build_config_summary() {
  auto* frame = new QFrame;
  paint_background(frame, QStringLiteral("config_summary"), theme::BG);
  auto* v = new QVBoxLayout(frame);
  v->setContentsMargins(14, 8, 14, 8);
  v->setSpacing(4);
  struct Row {
    const char* key;
    QString symbol;
    QString name;
  };
  const Row rows[] = {{"server", QStringLiteral("🌐"), QStringLiteral("Serveur")},
                      {"iface", QStringLiteral("🔌"), QStringLiteral("Interface")},
                      {"addr", QStringLiteral("📍"), QStringLiteral("Adresse IP")},
                      {"access", QStringLiteral("🔐"), QStringLiteral("Accès distant")}};
  for (const auto& r : rows) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(5);
    row->addWidget(lbl(r.symbol, 18, theme::TEXT_FAINT, 10));
    row->addWidget(lbl(r.name + QStringLiteral(" :"), 90, theme::TEXT_FAINT, 11));
    auto* value = value_label(theme::TEXT_MUTED, 11);
    value->setObjectName(QStringLiteral("info_%1").arg(QLatin1String(r.key)));
    row->addWidget(value, 1);
    info_labels_[r.key] = value;
    v->addLayout(row);
  }
  return frame;
}

QWidget* MainWindow::build_footer() {
  auto* footer = new QWidget;
  paint_background(footer, QStringLiteral("footer"), theme::BG_SUNKEN);
  auto* row = new QHBoxLayout(footer);
  row->setContentsMargins(14, 10, 14, 12);
  row->setSpacing(6);
  add_rule(QStringLiteral("footer buttons"),
           button_css(theme::BG_RAISED, theme::ACCENT_HOVER, theme::TEXT, 11, false, 6,
                      QStringLiteral("#admin_button, #history_button"), theme::BUTTON_EDGE));
  auto* admin = new QPushButton(QStringLiteral("⚙️  Administrateur"));
  admin->setObjectName(QStringLiteral("admin_button"));
  auto* hist = new QPushButton(QStringLiteral("📊  Historique"));
  hist->setObjectName(QStringLiteral("history_button"));
  for (auto* b : {admin, hist}) {
    b->setFixedHeight(30);
    b->setCursor(Qt::PointingHandCursor);
    row->addWidget(b);
  }
  connect(admin, &QPushButton::clicked, this, &MainWindow::open_admin);
  connect(hist, &QPushButton::clicked, this, &MainWindow::open_history);
  return footer;
}

// ---------------------------------------------------------------- display

void MainWindow::toggle_details() {
  details_expanded_ = !details_expanded_;
  details()->setVisible(details_expanded_);
  if (log_scroll_due_) scroll_log_when_seen();
  details_toggle_->setText(details_expanded_ ? QStringLiteral("▴  Masquer le détail")
                                             : QStringLiteral("▾  Afficher le détail"));
  details_toggle_->setAccessibleName(details_expanded_ ? QStringLiteral("Masquer le détail")
                                                       : QStringLiteral("Afficher le détail"));
  sync_window_height();
}

void MainWindow::style_access_button(bool expected) { set_look(access_button_, "expected", expected); }

void MainWindow::sync_window_height() {
  setMinimumHeight(0);
  setMaximumHeight(QWIDGETSIZE_MAX);
  // Measuring before the pending layout requests are handled gives the old
  // height and clips a widget that has just appeared.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  if (QWidget* c = centralWidget()) {
    if (c->layout() != nullptr) c->layout()->activate();
    c->adjustSize();
  }
  adjustSize();
  setFixedHeight(sizeHint().height());
}

void MainWindow::reload_profiles() {
  const QSignalBlocker block(profile_combo_);
  profile_combo_->clear();
  // Only saved profiles are offered, as in the administration panel: a fresh
  // installation's built-in name is not a profile the user can load.
  const auto names = cfg_.list_profiles();
  for (const auto& n : names) profile_combo_->addItem(qs(n));
  profile_combo_->setPlaceholderText(names.empty() ? QStringLiteral("Aucun profil enregistré")
                                                   : QStringLiteral("Profil non enregistré"));
  profile_combo_->setCurrentIndex(profile_combo_->findText(qs(cfg_.active_profile())));
}

void MainWindow::on_profile_changed(int index) {
  const std::string name = profile_combo_->itemText(index).toStdString();
  if (name.empty() || name == cfg_.active_profile()) return;
  // Another profile while a tunnel is up or coming up would make the window,
  // the history and the probes speak of one server while packets go to the other.
  if (task_running() || is_connected_ || wireguard::is_connected(cfg_)) {
    reload_profiles();
    dialogs::information(this, QStringLiteral("Profil actif"),
                         QStringLiteral("Le tunnel est actif : déconnectez-vous avant de changer de profil."));
    return;
  }
  if (cfg_.load_profile(name)) {
    add_log("Profil chargé : " + name, "info");
    reload_profiles();
    refresh_status();
  } else {
    reload_profiles();
  }
}

void MainWindow::clear_log_lines() {
  log_lines_.clear();
  if (log_list_ != nullptr) log_list_->clear();
}

void MainWindow::reload_log() {
  clear_log_lines();
  // Read on the status thread, first of its jobs: a long journal (an older
  // version's) takes a parse that would delay the first paint. Lines written
  // meanwhile come after it in the file, and go under it in the list.
  const int clears = log_clears_;
  status_jobs_->post([] { return QVariant::fromValue(log::get_events(30)); }, this,
                     [this, clears](const QVariant& v) {
                       if (!v.isValid() || clears != log_clears_) return;
                       int row = 0;
                       for (const auto& e : v.value<std::vector<log::Event>>())
                         add_log_item(qs(e.ts), qs(e.msg), qs(e.kind), row++);
                     });
}

void MainWindow::clear_log() {
  ++log_clears_;
  log::clear();
  clear_log_lines();
}

void MainWindow::add_log(const std::string& msg, const std::string& kind) {
  log::log_event(msg, kind);
  add_log_item(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")), qs(msg), qs(kind));
}

void MainWindow::show_logged(const std::vector<flows::JournalLine>& lines) {
  const QString ts = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
  for (const auto& l : lines) add_log_item(ts, qs(l.message), qs(l.kind));
}

void MainWindow::scroll_log_when_seen() {
  // Scrolling lays out every item: unseen (details folded, window hidden),
  // that waits until the list shows.
  if (log_list_ != nullptr && log_list_->isVisible()) {
    log_list_->scrollToBottom();
    log_scroll_due_ = false;
  } else {
    log_scroll_due_ = true;
  }
}

void MainWindow::add_log_item(const QString& ts, const QString& msg, const QString& kind, int row) {
  LogLine line{QStringLiteral("[%1]  %2").arg(ts, msg), theme::lookup(theme::LOG_COLORS, kind), {}};
  if (line.color.isEmpty()) line.color = theme::ACCENT_LIGHT;
  // Journal text comes from servers and tools: a tooltip would render markup
  // in it, so it is escaped into a rich text that shows it as typed.
  line.tooltip = QStringLiteral("<p style='white-space:pre-wrap'>%1</p>").arg(msg.toHtmlEscaped());
  put_log_line(std::move(line), row);
  scroll_log_when_seen();
}

void MainWindow::put_log_line(LogLine line, int row) {
  if (log_list_ == nullptr) {
    const auto at = row < 0 || row > static_cast<int>(log_lines_.size()) ? log_lines_.end() : log_lines_.begin() + row;
    log_lines_.insert(at, std::move(line));
    return;
  }
  auto* item = new QListWidgetItem(line.text);
  item->setForeground(theme::to_color(line.color));
  item->setToolTip(line.tooltip);
  if (row < 0)
    log_list_->addItem(item);
  else
    log_list_->insertItem(row, item);
}

flows::JournalFn MainWindow::journal_fn() {
  return [this](const std::string& m, const std::string& k) { add_log(m, k); };
}

bool MainWindow::task_running() const { return !worker_.isNull(); }
bool MainWindow::status_read_running() const { return status_running_; }

void MainWindow::refresh_status() {
  if (quitting_) return;
  const auto summary = flows::present_summary(cfg_);
  set_info("server", qs(summary.server));
  set_info("iface", qs(summary.iface));
  set_info("addr", qs(summary.addr));

  if (cfg_.get({"ui", "auto_reconnect"}, true) == true) {
    if (!reconnect_timer_->isActive()) {
      reconnect_timer_->setInterval(flows::reconnect_period_ms(cfg_));
      reconnect_timer_->start();
    }
  } else {
    reconnect_timer_->stop();
  }
  start_status_read();
}

// The status read may wait on `wg show` through sudo: it runs on a worker so
// that the event loop never stalls on it, and what follows keeps its order.
void MainWindow::start_status_read() {
  if (status_running_) {
    status_again_ = true;
    return;
  }
  status_again_ = false;
  status_read_epoch_ = status_epoch_;
  ++status_reads_;
  status_running_ = true;
  // A tunnel found up without a session of ours (an earlier run killed, or
  // obrelinctl) continues the session that run left open: looked for with
  // the first read and while the tunnel was last seen down, on this thread,
  // since the history may be long.
  const bool first = !status_seen_;
  const bool look = !session_id_ && (first || !is_connected_ || take_over_due_);
  auto found = std::make_shared<SessionLook>();
  status_jobs_->post(
      [snap = snapshot(), first, look, first_look = first_look_, found] {
        const auto reading = wireguard::get_status_reading(snap);
        if (look) {
          const bool up = reading.info.connected;
          if (!first || !first_look->take([&] { found->open = flows::take_over_open_session(up, true); }))
            found->open = flows::take_over_open_session(up, false);
          found->looked = true;
        }
        return QVariant::fromValue(reading);
      },
      this,
      [this, found](const QVariant& v) {
        const bool failed = !v.isValid();
        on_status_read(failed ? wireguard::StatusReading{} : v.value<wireguard::StatusReading>(), failed,
                       failed ? SessionLook{} : *found);
      });
}

void MainWindow::on_status_read(const wireguard::StatusReading& info, bool /*failed*/, const SessionLook& look) {
  status_running_ = false;
  if (quitting_) return;
  const bool outdated = status_read_epoch_ != status_epoch_;
  if (outdated || status_again_) {
    start_status_read();
    if (outdated) return;
  }
  apply_status(info, &look);
}

void MainWindow::apply_status(const wireguard::StatusReading& reading, const SessionLook* look) {
  const wireguard::StatusInfo& info = reading.info;
  const bool was = is_connected_;
  is_connected_ = info.connected;
  handshake_age_ = info.connected ? reading.handshake_age : std::nullopt;
  const auto t = now();
  // The session left open, looked for with the reading (start_status_read):
  // at the first read and when the tunnel comes up, not on every refresh. A
  // state shown without that look (a task's end, a failed read) leaves it
  // to the next read.
  if (!session_id_ && !task_running() && (!status_seen_ || (is_connected_ && !was) || take_over_due_)) {
    take_over_due_ = !(look && look->looked);
    if (!take_over_due_) session_id_ = look->open;
  }
  status_seen_ = true;

  if (was != is_connected_) sync_banner();  // only while the tunnel is up
  if (is_connected_) {
    flows::note_tunnel_up(reconnect_);
    if (!was) {
      probe_access(false);
      schedule_first_update_check();
    } else if (!update_check_timer_->isActive() && flows::update_due(update_, t)) {
      // (A first check already waits for the tunnel to settle.)
      check_update();
    } else if (access_.open && flows::access_stale(access_, t)) {
      probe_access(false);
    }
  } else {
    flows::reset_access(access_);
    // Without the tunnel no code can reach the server: a dialog left open
    // (the tray's "Se déconnecter", a drop) would only fail.
    if (access_dialog_ && !access_dialog_->busy()) access_dialog_->reject();
    // A tunnel that went down by itself ends its session here, with the
    // traffic last sampled; a running task closes its own.
    if (was && session_id_ && !task_running()) {
      const auto c = flows::closing_counters(std::nullopt, sampler_.previous());
      history::end_session(*session_id_, c.rx, c.tx);
      session_id_.reset();
    }
  }

  set_info("access", qs(flows::access_state_text(is_connected_, access_, t)));
  const bool needed = flows::access_code_needed(is_connected_, access_, t);
  if (access_button_->isVisible() != needed) {
    if (needed && access_button_->text().isEmpty())
      access_button_->setText(QStringLiteral("🔐  Saisir le code d'accès"));
    access_button_->setVisible(needed);
    sync_window_height();
  }
  if (needed && access_button_->property("expected").toBool() != (access_.enrolled == true))
    style_access_button(access_.enrolled == true);

  const auto view = flows::present_status(info, handshake_age_);
  set_info("rx_tx", qs(view.rx_tx));
  set_info("handshake", qs(view.handshake));
  if (is_connected_) {
    if (!connected_since_.isValid()) connected_since_ = QDateTime::currentDateTime();
  } else if (connected_since_.isValid()) {
    connected_since_ = QDateTime();
    duration_label_->clear();
    if (bw_graph_ != nullptr)
      bw_graph_->reset();
    else
      bw_series_.reset();
    sampler_.forget();
  }
  sync_paint_timers();
  // A green latency must not stay up for a tunnel nothing has answered yet.
  if (flows::handshake_never(handshake_age_)) set_ping_badge(flows::ping_badge(true, std::nullopt, handshake_age_));
  show_state();
}

flows::StateInput MainWindow::state_input(bool tunnel_up) const {
  flows::StateInput in;
  in.tunnel_up = tunnel_up;
  in.task = task_kind_;
  in.handshake_age = tunnel_up ? handshake_age_ : std::nullopt;
  in.access = flows::access_kind(tunnel_up, access_, now());
  return in;
}

flows::TimePoint MainWindow::clock_now() { return now(); }

void MainWindow::show_state() {
  const flows::StateView view = flows::present_state(state_input(is_connected_));
  // Styles, icons and pixmaps change with the state only: re-polishing them
  // at every refresh would cost the interface thread tens of milliseconds.
  if (shown_state_ == view) return;
  shown_state_ = view;
  status_badge_->setText(qs(view.badge_text));
  set_look(status_badge_, "role", qs(view.badge_role));
  connect_button_->setText(qs(view.button_text));
  connect_button_->setEnabled(view.button_enabled);
  set_look(connect_button_, "role", qs(view.button_role + '+' + view.button_hover_role));
  set_look(duration_label_, "role", qs(view.duration_role));
  window_icon_ = icon_of(view.icon, WINDOW_ICON);
  if (first_frame_shown_) setWindowIcon(window_icon_);
  header_icon_->setPixmap(
      icon_of(view.icon, HEADER_ICON).pixmap(QSize(HEADER_ICON, HEADER_ICON), header_icon_->devicePixelRatioF()));
  setProperty("state_icon", static_cast<int>(view.icon));
}

// ---------------------------------------------------------------- connection

void MainWindow::on_connect() {
  if (task_running() || quitting_) return;
  if (is_connected_ || wireguard::is_connected(cfg_)) {
    flows::note_user_disconnect(reconnect_);
    start_disconnect();
  } else {
    flows::note_user_connect(reconnect_);
    start_connect(false);
  }
}

void MainWindow::connect_if_down() {
  if (task_running() || quitting_ || wireguard::is_connected(cfg_)) return;
  flows::note_user_connect(reconnect_);
  start_connect(false);
}

void MainWindow::disconnect_if_up() {
  if (task_running() || quitting_ || !(is_connected_ || wireguard::is_connected(cfg_))) return;
  flows::note_user_disconnect(reconnect_);
  start_disconnect();
}

void MainWindow::begin_task(flows::TaskKind kind) {
  task_kind_ = kind;
  show_state();
}

void MainWindow::start_connect(bool silent) {
  if (task_running()) return;
  if (!cfg_.configured()) {
    if (!silent)
      dialogs::information(this, QStringLiteral("Configuration manquante"),
                           QStringLiteral("WireGuard n'est pas encore configuré.\nOuvrez le panneau Administrateur."));
    return;
  }
  begin_task(flows::TaskKind::connecting);
  shutdown::arm();
  auto records = std::make_shared<TaskRecords>();
  task_records_ = records;
  // A session still open here recorded a tunnel that is gone: closed first.
  std::optional<std::pair<std::int64_t, wireguard::ByteCounters>> stale;
  if (session_id_) stale.emplace(*session_id_, flows::closing_counters(std::nullopt, sampler_.previous()));
  // What a connection that goes well records is known before it starts: the
  // history and the journal are rewritten for it while wg-quick runs, and put
  // in place after only when that is exactly the rewrite due then. All of it
  // on the task's thread: the interface thread only shows the outcome.
  worker_ = new TaskWorker(
      [snap = snapshot(), records, stale, quit = quit_seen_, dns = calls_.check_dns_health, first_look = first_look_] {
        const std::string endpoint = snap.wg_str("server_endpoint");
        const std::string profile = snap.active_profile();
        // Begun before the first status read was shown, with the tunnel
        // down: a session left open ended unseen, and is closed here, before
        // this one opens.
        bool left_open = first_look->take();
        const auto close_left_open = [&] {
          if (std::exchange(left_open, false)) flows::take_over_open_session(false, true);
        };
        std::optional<history::Prepared> session_ahead;
        std::optional<log::EventsAhead> journal_ahead;
        const OpResult r = guarded([&] {
          const process::WhileNextCommandRuns ahead([&] {
            close_left_open();
            const auto expected = flows::connect_journal(snap, wireguard::foreseen_connect(snap), nullptr);
            if (!stale) session_ahead = history::prepare_start_session(endpoint, profile);
            journal_ahead = log::prepare_events(lines_of(expected));
          });
          return wireguard::connect(snap);
        });
        close_left_open();
        if (quit->load()) return r;
        if (r.ok) {
          if (stale) history::end_session(stale->first, stale->second.rx, stale->second.tx);
          records->session_started =
              history::start_session(endpoint, profile, session_ahead ? &*session_ahead : nullptr);
        }
        records->journal = flows::connect_journal(snap, r, nullptr);
        run_dns_check(snap, dns, records->journal);
        log::log_events(lines_of(records->journal), journal_ahead ? &*journal_ahead : nullptr);
        records->recorded = true;
        return r;
      },
      silent ? QStringLiteral("connect-silent") : QStringLiteral("connect"), this);
  connect(worker_, &TaskWorker::done, this, &MainWindow::on_task_done);
  connect(worker_, &QThread::finished, worker_, &QObject::deleteLater);
  worker_->start();
  draw_ahead(this);
}

void MainWindow::start_disconnect() {
  if (task_running()) return;
  begin_task(flows::TaskKind::disconnecting);
  auto records = std::make_shared<TaskRecords>();
  records->disconnect = true;
  task_records_ = records;
  // As for a connection (see start_connect), the records are prepared while
  // wg-quick runs and written on the task's thread.
  worker_ = new TaskWorker(
      [snap = snapshot(), records, session = session_id_, sampled = sampler_.previous(), quit = quit_seen_,
       dns = calls_.check_dns_health, first_look = first_look_] {
        // Without a session of its own (the status read that would have
        // taken one over not shown yet, a tunnel obrelinctl brought up), the
        // tunnel's session is the newest one still open, as obrelinctl
        // closes it; and the status read must not close it first, with no
        // traffic, once it finds the tunnel down.
        first_look->take();
        // The session's traffic is taken first: once the link is gone there
        // is nothing left to read.
        const auto counters = flows::closing_counters(wireguard::get_interface_bytes(snap.interface_name()), sampled);
        records->counters = counters;
        std::optional<history::Prepared> session_ahead;
        std::optional<log::EventsAhead> journal_ahead;
        const OpResult r = guarded([&] {
          const process::WhileNextCommandRuns ahead([&] {
            const auto expected = flows::finish_disconnect(OpResult{true, ""}, std::nullopt, counters, nullptr);
            session_ahead = session ? history::prepare_end_session(*session, counters.rx, counters.tx)
                                    : history::prepare_end_newest(counters.rx, counters.tx);
            journal_ahead = log::prepare_events(lines_of(expected));
          });
          return wireguard::disconnect(snap);
        });
        if (quit->load()) return r;
        if (r.ok) {
          history::Prepared* const ahead = session_ahead ? &*session_ahead : nullptr;
          if (session)
            history::end_session(*session, counters.rx, counters.tx, ahead);
          else
            history::end_newest_if_open(counters.rx, counters.tx, ahead);
          records->session_closed = true;
        }
        records->journal = flows::finish_disconnect(r, std::nullopt, counters, nullptr);
        run_dns_check(snap, dns, records->journal);
        log::log_events(lines_of(records->journal), journal_ahead ? &*journal_ahead : nullptr);
        records->recorded = true;
        return r;
      },
      QStringLiteral("disconnect"), this);
  connect(worker_, &TaskWorker::done, this, &MainWindow::on_task_done);
  connect(worker_, &QThread::finished, worker_, &QObject::deleteLater);
  worker_->start();
  draw_ahead(this);
}

void MainWindow::on_task_done(bool ok, const QString& msg, const QString& tag) {
  worker_ = nullptr;
  task_kind_ = flows::TaskKind::none;
  const auto records = std::exchange(task_records_, nullptr);
  if (quitting_ || !records) return;
  const bool silent = tag.endsWith(QStringLiteral("-silent"));
  // History, journal and DNS check were done on the task's thread.
  show_logged(records->journal);

  if (!records->disconnect) {
    flows::note_connect_result(reconnect_, ok);
    if (ok) {
      connected_since_ = QDateTime::currentDateTime();
      sync_paint_timers();
      session_id_ = records->session_started;
      // The tunnel is up: the refresh below must not take it for a new rising
      // edge (its probe would race this one's reply and lose the repeat).
      is_connected_ = true;
      probe_access(!silent);
      schedule_first_update_check();
      QTimer::singleShot(FIRST_PING_DELAY_MS, this, &MainWindow::update_ping);
    } else if (!silent) {
      show_state();
      dialogs::warning(this, QStringLiteral("Erreur de connexion"), msg);
    }
  } else if (ok) {
    session_id_.reset();
    // wg-quick took the link down: shown now, as the next read will find it,
    // rather than the tunnel up again until that read answers.
    apply_status(wireguard::StatusReading{});
  } else {
    show_state();
    dialogs::warning(this, QStringLiteral("Erreur"), msg);
  }

  show_state();
  warn_foreign_interfaces();
  ++status_epoch_;
  refresh_status();
}

void MainWindow::check_reconnect() {
  const bool up = is_connected_ || wireguard::is_connected(cfg_);
  const auto d = flows::check_reconnect(
      reconnect_, {cfg_.get({"ui", "auto_reconnect"}, true) == true, quitting_, task_running(), cfg_.configured(), up});
  for (const auto& l : d.journal) add_log(l.message, l.kind);
  if (d.action == flows::ReconnectAction::connect) start_connect(true);
}

void MainWindow::check_dns_health_then(std::function<void()> then) {
  status_jobs_->post(
      [snap = snapshot(), dns = calls_.check_dns_health] {
        std::vector<flows::JournalLine> lines;
        run_dns_check(snap, dns, lines);
        log::log_events(lines_of(lines));
        return QVariant::fromValue(lines);
      },
      this,
      [this, then = std::move(then)](const QVariant& v) {
        if (quitting_) return;
        if (v.isValid()) show_logged(v.value<std::vector<flows::JournalLine>>());
        if (then) then();
      });
}

// `wg show interfaces` may go through sudo: asked on the status thread, in
// order with the reads, and reported here.
void MainWindow::warn_foreign_interfaces() {
  status_jobs_->post(
      [snap = snapshot()]() -> QVariant {
        try {
          return QVariant::fromValue(wireguard::foreign_wg_interfaces(snap));
        } catch (...) {
          return {};
        }
      },
      this,
      [this](const QVariant& v) {
        if (quitting_ || !v.isValid()) return;
        flows::report_foreign_tunnels(v.value<std::vector<std::string>>(), cfg_.interface_name(), warned_foreign_,
                                      journal_fn());
      });
}

// ---------------------------------------------------------------- access

bool MainWindow::access_code_needed() const { return flows::access_code_needed(is_connected_, access_, now()); }

void MainWindow::probe_access(bool prompt_if_closed) {
  if (!flows::request_probe(access_, prompt_if_closed, !probe_worker_.isNull())) return;
  auto call = calls_.session_status;
  probe_worker_ = new ValueWorker(
      [snap = snapshot(), call] { return call ? call(snap) : vpn_session::session_status(snap); }, this);
  connect(probe_worker_, &ValueWorker::done, this, &MainWindow::on_probe_reply);
  connect(probe_worker_, &QThread::finished, probe_worker_, &QObject::deleteLater);
  probe_worker_->start();
}

void MainWindow::retry_probe() {
  if (!flows::retry_probe_due(access_, quitting_, is_connected_)) return;
  probe_access(true);
}

void MainWindow::on_probe_reply(const QVariant& result) {
  probe_worker_ = nullptr;
  if (quitting_) return;
  std::optional<vpn_session::AuthResult> reply;
  if (result.isValid()) reply = result.value<vpn_session::AuthResult>();
  const auto out = flows::apply_probe_reply(access_, reply, now());
  for (const auto& l : out.journal) add_log(l.message, l.kind);
  switch (out.follow_up) {
    case flows::ProbeFollowUp::retry_later:
      QTimer::singleShot(flows::PROBE_RETRY_MS, this, &MainWindow::retry_probe);
      refresh_status();
      break;
    case flows::ProbeFollowUp::open_dialog: open_access_dialog(); break;
    case flows::ProbeFollowUp::none: refresh_status(); break;
  }
}

void MainWindow::request_access_code() {
  if (quitting_) return;
  if (access_dialog_) {
    raise_dialog(access_dialog_);
    return;
  }
  if (!wireguard::is_connected(cfg_)) {
    dialogs::information(this, QStringLiteral("Tunnel inactif"),
                         QStringLiteral("Le serveur d'authentification n'est joignable que depuis l'intérieur du "
                                        "tunnel.\nConnectez-vous d'abord."));
    return;
  }
  open_access_dialog();
}

void MainWindow::open_access_dialog() {
  if (quitting_) return;
  if (access_dialog_) {  // one at a time (button, tray and probe may all ask)
    raise_dialog(access_dialog_);
    return;
  }
  AccessCodeDialog* dlg = nullptr;
  if (calls_.authenticate) {
    dlg = new AccessCodeDialog(
        [snap = snapshot(), call = calls_.authenticate](const std::string& code) { return call(snap, code); }, this);
  } else {
    dlg = new AccessCodeDialog(
        [snap = snapshot()](const std::string& code) { return vpn_session::authenticate(snap, code); }, this);
  }
  dlg->setObjectName(QStringLiteral("access_code_dialog"));
  access_dialog_ = dlg;
  const bool accepted = dlg->exec() == QDialog::Accepted;
  const flows::CodeDialogResult r{accepted, dlg->message().toStdString(), dlg->access_until()};
  access_dialog_ = nullptr;
  dlg->dispose();
  if (quitting_) return;

  for (const auto& l : flows::apply_code_dialog_result(access_, r, now())) add_log(l.message, l.kind);
  if (accepted) announce_access_granted();
  refresh_status();
}

void MainWindow::announce_access_granted() {
  dialogs::information(this, QStringLiteral("Accès ouvert"), qs(flows::announcement_text(access_.until, now())));
  verify_access_effective();
}

void MainWindow::verify_access_effective() {
  if (reach_worker_ || quitting_) return;
  auto call = calls_.remote_network_reachable;
  reach_worker_ = new ValueWorker(
      [snap = snapshot(), call] { return call ? call(snap) : vpn_session::remote_network_reachable(snap); }, this);
  connect(reach_worker_, &ValueWorker::done, this, &MainWindow::on_reach_reply);
  connect(reach_worker_, &QThread::finished, reach_worker_, &QObject::deleteLater);
  reach_worker_->start();
}

void MainWindow::on_reach_reply(const QVariant& result) {
  reach_worker_ = nullptr;
  if (quitting_) return;
  std::optional<bool> reachable;
  if (result.isValid()) reachable = result.toBool();
  if (const auto line = flows::reach_reply_line(cfg_.wg_str("split_dns_server"), reachable))
    add_log(line->message, line->kind);
}

// ---------------------------------------------------------------- live statistics

void MainWindow::sync_paint_timers() {
  if (quitting_) return;
  const bool clock = !hidden_ && connected_since_.isValid();
  if (clock != clock_timer_->isActive()) clock ? clock_timer_->start() : clock_timer_->stop();
  if (hidden_ == ping_timer_->isActive()) hidden_ ? ping_timer_->stop() : ping_timer_->start();
}

void MainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (log_scroll_due_) scroll_log_when_seen();
  if (!hidden_) return;
  hidden_ = false;
  sync_paint_timers();
  tick_duration();
  update_ping();
}

void MainWindow::hideEvent(QHideEvent* event) {
  QMainWindow::hideEvent(event);
  hidden_ = true;
  sync_paint_timers();
}

void MainWindow::tick_duration() {
  if (!connected_since_.isValid()) return;
  duration_label_->setText(qs(flows::connected_duration_text(connected_since_.secsTo(QDateTime::currentDateTime()))));
}

void MainWindow::update_bw() {
  const auto rates = sampler_.sample(wireguard::get_interface_bytes(cfg_.interface_name()), is_connected_);
  if (!rates) return;
  if (bw_graph_ != nullptr)
    bw_graph_->push(rates->rx_bps, rates->tx_bps);
  else
    bw_series_.push(rates->rx_bps, rates->tx_bps);
}

void MainWindow::update_ping() {
  // Unseen, the badge waits: showing the window asks again.
  if (quitting_ || hidden_) return;
  if (cfg_.wg_str("server_endpoint").empty() || !is_connected_) {
    set_ping_badge(flows::offline_ping_badge());
    return;
  }
  if (flows::handshake_never(handshake_age_)) {
    set_ping_badge(flows::ping_badge(true, std::nullopt, handshake_age_));
    return;
  }
  if (ping_running_) return;
  auto call = calls_.ping_or_handshake;
  ping_running_ = true;
  ping_jobs_->post([snap = snapshot(),
                    call] { return QVariant::fromValue(call ? call(snap) : wireguard::ping_or_handshake(snap, 2)); },
                   this, [this](const QVariant& v) { on_ping_done(v); });
}

void MainWindow::on_ping_done(const QVariant& result) {
  ping_running_ = false;
  if (quitting_) return;
  std::optional<wireguard::LivenessReading> reading;
  if (result.isValid()) reading = result.value<wireguard::LivenessReading>();
  set_ping_badge(flows::ping_badge(is_connected_, reading, handshake_age_));
}

void MainWindow::set_ping_badge(const flows::PingBadge& badge) {
  ping_badge_->setText(qs(badge.text));
  set_look(ping_badge_, "css_key", qs(badge.css_key));
}

// ---------------------------------------------------------------- panel, history, quit

void MainWindow::raise_dialog(QWidget* dialog) {
  if (dialog == nullptr) return;
  dialog->show();
  dialog->raise();
  dialog->activateWindow();
}

void MainWindow::open_admin() {
  if (quitting_) return;
  // A second panel would later save its stale fields over the first's.
  if (admin_open_) {
    raise_dialog(QApplication::activeModalWidget());
    return;
  }
  admin_open_ = true;
  const auto done = [this] { admin_open_ = false; };
  if (cfg_.has_admin_password()) {
    const auto typed = dialogs::ask_password(this, QStringLiteral("Accès Administrateur"),
                                             QStringLiteral("Mot de passe administrateur :"));
    if (!typed || quitting_) return done();
    if (!cfg_.check_admin_password(typed->toStdString())) {
      dialogs::warning(this, QStringLiteral("Refusé"), QStringLiteral("Mot de passe incorrect."));
      return done();
    }
  }
  emit admin_panel_requested();
  done();
  if (quitting_) return;
  reload_profiles();
  refresh_status();
}

void MainWindow::open_history() {
  if (quitting_) return;
  if (history_open_) {
    raise_dialog(findChild<HistoryDialog*>());
    return;
  }
  history_open_ = true;
  HistoryDialog dialog(this);
  dialog.exec();
  history_open_ = false;
}

// ---------------------------------------------------------------- update

void MainWindow::schedule_first_update_check() {
  // One timer: the task's end and the refresh's rising edge may both ask.
  if (!quitting_) update_check_timer_->start();
}

void MainWindow::check_update() {
  if (quitting_ || !flows::update_check_allowed(update_, !update_worker_.isNull())) return;
  auto call = calls_.check_update;
  // Whether this program may install an offer asks dpkg-query, over a
  // hundred milliseconds: on the worker too, with the check.
  auto blocked = std::make_shared<std::optional<std::string>>();
  update_worker_ = new ValueWorker(
      [snap = snapshot(), call, blocked]() -> QVariant {
        const auto found = call ? call(snap) : updater::check(snap, VERSION);
        if (found) *blocked = updater::install_blocked();
        return found ? QVariant::fromValue(*found) : QVariant();
      },
      this);
  connect(update_worker_, &ValueWorker::done, this,
          [this, blocked](const QVariant& result) { on_update_checked(result, *blocked); });
  connect(update_worker_, &QThread::finished, update_worker_, &QObject::deleteLater);
  update_worker_->start();
}

void MainWindow::on_update_checked(const QVariant& result, const std::optional<std::string>& blocked) {
  update_worker_ = nullptr;
  if (quitting_) return;
  std::optional<updater::Update> found;
  if (result.isValid()) found = result.value<updater::Update>();
  const auto answer = flows::apply_update_check(update_, found, now());
  if (answer.banner_visible) {
    update_blocked_ = blocked;
    offer_banner()->set_offer(qs(update_.offer->version), update_.offer->size,
                              update_blocked_ ? qs(*update_blocked_) : QString());
  }
  sync_banner();
  if (answer.journal) add_log(answer.journal->message, answer.journal->kind);
}

void MainWindow::dismiss_update() {
  update_.dismissed = true;
  sync_banner();
}

void MainWindow::sync_banner() {
  const bool shown = flows::banner_shown(update_, is_connected_, !update_worker_.isNull() && installing_);
  // Not built yet: no offer was ever shown, so there is nothing to hide.
  if (update_banner_ == nullptr && !shown) return;
  UpdateBanner* banner = offer_banner();
  if (banner->isVisible() == shown) return;
  banner->setVisible(shown);
  sync_window_height();
}

UpdateBanner* MainWindow::offer_banner() {
  if (update_banner_ != nullptr) return update_banner_;
  // Last, under everything: when the offer appears (seconds after the tunnel
  // comes up) the window grows downwards, and nothing the user may be about
  // to click moves.
  update_banner_ = new UpdateBanner;
  update_banner_->setVisible(false);
  connect(update_banner_, &UpdateBanner::install_requested, this, &MainWindow::install_update);
  connect(update_banner_, &UpdateBanner::dismiss_requested, this, &MainWindow::dismiss_update);
  central_layout_->addWidget(update_banner_);
  return update_banner_;
}

void MainWindow::install_update() {
  if (quitting_ || !update_.offer || update_worker_ || update_blocked_) return;
  const updater::Update offer = *update_.offer;
  if (!dialogs::question(this, QStringLiteral("Mettre à jour Obrelin"), qs(flows::install_question(offer.version))))
    return;
  // The question's own event loop may have seen a quit or another install.
  if (quitting_ || update_worker_) return;
  installing_ = true;
  offer_banner()->set_installing(true);
  sync_window_height();
  auto call = calls_.install_update;
  update_worker_ = new ValueWorker(
      [this, snap = snapshot(), offer, call, cancel = update_cancel_]() -> QVariant {
        try {
          const updater::Progress progress = [this, cancel](std::int64_t received, std::int64_t total) {
            if (cancel->load()) throw updater::UpdateError("Téléchargement interrompu par la fermeture.");
            emit update_progress(received, total);
          };
          return QString::fromStdString(call ? call(snap, offer, progress)
                                             : flows::download_and_apply(snap, offer, progress));
        } catch (const std::exception& e) {
          // The worker would turn a failure into an empty result and lose its reason.
          return QStringLiteral("ERREUR: ") + QString::fromStdString(e.what());
        }
      },
      this);
  connect(update_worker_, &ValueWorker::done, this, &MainWindow::on_update_installed);
  connect(update_worker_, &QThread::finished, update_worker_, &QObject::deleteLater);
  update_worker_->start();
}

void MainWindow::on_download_progress(qint64 received, qint64 total) {
  if (update_worker_ && update_banner_ != nullptr) update_banner_->set_progress(received, total);
}

void MainWindow::on_update_installed(const QVariant& result) {
  update_worker_ = nullptr;
  installing_ = false;
  if (update_banner_ != nullptr) update_banner_->set_installing(false);
  sync_window_height();
  if (quitting_) return;
  const auto outcome = update_view::outcome(result.toString());
  if (outcome.failed) {
    add_log("Mise à jour : " + outcome.text.toStdString(), "error");
    dialogs::warning(this, QStringLiteral("Mise à jour impossible"), outcome.text);
    return;  // the banner stays: the user may try again
  }
  add_log(outcome.text.toStdString(), "success");
  update_.offer.reset();  // installed: a later check offers it again only if it is still newer
  sync_banner();
  dialogs::information(this, QStringLiteral("Mise à jour"), outcome.text);
  if (quitting_) return;
  if (platform_utils::is_windows()) {
    add_log("Fermeture pour laisser l'installeur remplacer les fichiers", "warning");
    prepare_quit();
    QCoreApplication::quit();
    return;
  }
  if (updater::current_binary().empty()) return;
  if (!dialogs::question(this, QStringLiteral("Redémarrer Obrelin"), qs(flows::restart_question()), true)) return;
  if (quitting_) return;
  restart_program();
}

void MainWindow::reconnect_after_restart() {
  if (!cfg_.configured()) return;
  QTimer::singleShot(AUTO_CONNECT_DELAY_MS, this, [this] {
    if (!quitting_) connect_if_down();
  });
}

void MainWindow::restart_program() {
  const std::filesystem::path target = updater::current_binary();
  // The tunnel goes down with this process; the next one brings it back.
  std::vector<std::string> args = restart_args_;
  if (is_connected_ || wireguard::is_connected(cfg_)) args.emplace_back("--reconnect");
  // The new process waits for this one to end: it then finds the
  // single-instance name free and the network already restored.
  const std::string error = calls_.relaunch ? calls_.relaunch(target, args) : relaunch::start_after_exit(target, args);
  if (!error.empty()) {
    dialogs::warning(this, QStringLiteral("Redémarrage impossible"), qs(error));
    return;
  }
  prepare_quit();
  QCoreApplication::quit();
}

// ---------------------------------------------------------------- back from sleep

void MainWindow::on_system_resumed() {
  if (quitting_) return;
  add_log(flows::resume_journal_text(), "info");
  // The probe waits for the check: what the check journals comes first.
  check_dns_health_then([this] {
    // The server may have put the peer back in quarantine while it slept.
    if (is_connected_ || wireguard::is_connected(cfg_)) probe_access(false);
  });
  refresh_status();
  emit resumed();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // Hidden without a tray icon, nothing but a second launch could bring the
  // window back: the process would run on unseen. Without one, closing quits.
  if (cfg_.get({"ui", "minimize_to_tray"}, true) == true && tray_present_ && !quitting_) {
    event->ignore();
    hide();
    return;
  }
  prepare_quit();
  event->accept();
  QCoreApplication::quit();
}

void MainWindow::prepare_quit(const std::string& reason) {
  if (quitting_) return;
  quitting_ = true;
  for (QTimer* t : {status_timer_, clock_timer_, bw_timer_, ping_timer_, reconnect_timer_, update_check_timer_})
    t->stop();
  update_cancel_->store(true);
  quit_seen_->store(true);

  // The tunnel task is bounded by its own command limits; restoring beside
  // it would race it (and destroying it would abort), so it is waited for.
  if (worker_) worker_->wait();
  for (QThread* t : std::initializer_list<QThread*>{probe_worker_, reach_worker_, update_worker_})
    if (t != nullptr) worker::wait_before_quit(t);
  status_jobs_->stop(worker::QUIT_WAIT_MS);
  ping_jobs_->stop(worker::QUIT_WAIT_MS);
  if (access_dialog_) {
    access_dialog_->wait_for_worker(worker::QUIT_WAIT_MS);
    access_dialog_ = nullptr;
  }
  worker_ = nullptr;
  probe_worker_ = reach_worker_ = update_worker_ = nullptr;

  // A task that ended before the quit was seen recorded its outcome.
  std::optional<wireguard::ByteCounters> closing;
  if (const auto records = std::exchange(task_records_, nullptr)) {
    if (records->session_started) session_id_ = records->session_started;
    if (records->session_closed) session_id_.reset();
    if (records->disconnect) closing = records->counters;
  }
  if (session_id_) {
    const auto c =
        closing ? *closing
                : flows::closing_counters(wireguard::get_interface_bytes(cfg_.interface_name()), sampler_.previous());
    history::end_session(*session_id_, c.rx, c.tx);
    session_id_.reset();
  }
  shutdown::restore_network(reason);
}

}  // namespace obrelin
