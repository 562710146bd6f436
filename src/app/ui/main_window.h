#pragma once
// The program's main window: tunnel state, the one connect button, the access
// code entry, the collapsible details (traffic, handshake, summary, graph,
// journal), the profile selector and the footer buttons. Every decision that
// is not painting comes from app/flows; this class wires timers, workers and
// widgets around it.

#include <QDateTime>
#include <QIcon>
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <atomic>
#include <memory>
#include <vector>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "app/core/config.h"
#include "app/core/updater.h"
#include "app/core/vpn_session.h"
#include "app/core/wireguard.h"
#include "app/flows/access.h"
#include "app/flows/connection.h"
#include "app/flows/live_stats.h"
#include "app/flows/status_view.h"
#include "app/flows/update.h"
#include "app/ui/widgets/bw_graph.h"

class QComboBox;
class QLabel;
class QListWidget;
class QPushButton;
class QTimer;
class QVBoxLayout;
class QWidget;

namespace obrelin {

class AccessCodeDialog;
class BandwidthGraph;
class TaskWorker;
class UpdateBanner;
class ValueWorker;
class JobThread;

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  static constexpr int WIDTH = 430;
  static constexpr int STATUS_MS = 3000;
  static constexpr int CLOCK_MS = 1000;
  static constexpr int BW_MS = 3000;
  static constexpr int PING_MS = 10000;
  static constexpr int AUTO_CONNECT_DELAY_MS = 500;
  static constexpr int FIRST_PING_DELAY_MS = 5000;

  explicit MainWindow(Config& cfg, QWidget* parent = nullptr);
  ~MainWindow() override;

  // Stops the timers, waits for the workers, closes the history session and
  // restores the network with `reason`. Runs once; every caller ends the
  // event loop after.
  void prepare_quit(const std::string& reason = "fermeture de l'application");
  bool quitting() const { return quitting_; }

  // The connection toggle (button, tray): down when up, up when down.
  void on_connect();
  // Connects only, never takes the tunnel down (start-up auto-connect, tray).
  void connect_if_down();
  // Disconnects only, never brings the tunnel up (tray).
  void disconnect_if_up();
  // The tunnel is up and access is not open: the code entry is offered.
  bool access_code_needed() const;
  // Opens the code dialog (button, tray); says so when the tunnel is down.
  // A dialog already open is brought to the front instead.
  void request_access_code();
  // The administrator password, then admin_panel_requested; a panel (or its
  // prompt) already open is brought to the front instead.
  void open_admin();
  void open_history();

  // A tray icon can bring the window back: only then does closing it hide it.
  void set_tray_present(bool present) { tray_present_ = present; }

  // The update offer (banner "MAJ" and "✕").
  void check_update();
  void install_update();
  void dismiss_update();
  const flows::UpdateState& update_state() const { return update_; }
  bool update_running() const { return !update_worker_.isNull(); }
  // The arguments the program is started again with after an update.
  void set_restart_arguments(std::vector<std::string> args) { restart_args_ = std::move(args); }
  // Started again by an update with the tunnel up: bring it back, whatever
  // the automatic connection says, as the restart question promised.
  void reconnect_after_restart();

  // The machine woke from sleep: the tunnel state, DNS and access are
  // checked now rather than at the next timers.
  void on_system_resumed();

  // Journals a line and shows it in the window's journal (start-up notices).
  void journal(const std::string& message, const std::string& kind) { add_log(message, kind); }

  // Runs now: one status read, then what the window shows of it.
  void refresh_status();

  // Where the blocking calls go. Empty members use the real core calls; the
  // functions run on worker threads and must not touch widgets.
  struct Calls {
    std::function<vpn_session::AuthResult(const Config&)> session_status;
    std::function<vpn_session::AuthResult(const Config&, const std::string&)> authenticate;
    std::function<bool(const Config&)> remote_network_reachable;
    std::function<wireguard::LivenessReading(const Config&)> ping_or_handshake;
    std::function<std::optional<updater::Update>(const Config&)> check_update;
    // Downloads, verifies and installs; throws updater::UpdateError.
    std::function<std::string(const Config&, const updater::Update&, const updater::Progress&)> install_update;
    // Starts the installed program again once this process has ended; "" or why not.
    std::function<std::string(const std::filesystem::path&, const std::vector<std::string>&)> relaunch;
    std::function<std::optional<OpResult>(const Config&, const flows::JournalFn&)> check_dns_health;
  };
  // Tests only; applies to windows built afterwards.
  static void set_calls_for_tests(Calls calls);
  // Tests only: the clock of the access decisions (empty: the system's).
  static void set_clock_for_tests(std::function<flows::TimePoint()> clock);

  // Read-only views for the tray and tests.
  bool tunnel_seen_up() const { return is_connected_; }
  // What the state presenter needs, with the tunnel as `tunnel_up` says (the
  // tray polls it on its own) and the rest as this window last saw it.
  flows::StateInput state_input(bool tunnel_up) const;
  // The clock of the access decisions (the tests' when they set one).
  static flows::TimePoint clock_now();
  const flows::AccessState& access_state() const { return access_; }
  bool task_running() const;
  bool status_read_running() const;
  std::optional<std::int64_t> session_id() const { return session_id_; }
  int status_reads() const { return status_reads_; }
  // Null until an offer is first shown.
  UpdateBanner* update_banner() const { return update_banner_; }
  // The details area (traffic, summary, graph, journal), built the first time
  // it is asked for: folded at start, it costs the first frame nothing. What
  // it shows is kept meanwhile and filled in when it is built.
  QWidget* details();

 signals:
  // The password gate passed: a connected slot runs the administration panel
  // modally (the window reloads its profiles and status when the slot returns).
  void admin_panel_requested();
  // Progress of an update download, emitted from the update worker.
  void update_progress(qint64 received, qint64 total);
  // The machine woke from sleep and the window checked everything again.
  void resumed();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  // construction
  void build_ui();
  QWidget* build_header();
  QWidget* build_status_action();
  QWidget* build_details();
  QWidget* build_dynamic_details();
  QWidget* build_config_summary();
  QWidget* build_footer();
  QLabel* lbl(const QString& text, int fixed = 0, const QString& color = {}, int size = 12, bool bold = false);
  QLabel* value_label(const QString& color, int size);
  // A value of the details, shown at once if they are built.
  void set_info(const std::string& key, const QString& text);
  void add_rule(const QString& key, const QString& css);
  // The rules of the looks that follow the state, one per value.
  void add_state_rules();
  // Sets a property the window's sheet selects on, and polishes the widget
  // again when it changed.
  void set_look(QWidget* w, const char* name, const QVariant& value);
  void paint_background(QWidget* w, const QString& name, const QString& color);
  void text_look(QLabel* l, const QString& color, int size, bool bold);
  QWidget* hsep();
  QWidget* section_header(const QString& title, const QString& btn_text = {}, std::function<void()> btn_slot = nullptr);

  // display
  void toggle_details();
  void style_access_button(bool expected);
  void sync_window_height();
  void reload_profiles();
  void on_profile_changed(int index);
  void reload_log();
  void clear_log();
  void add_log(const std::string& msg, const std::string& kind = "info");
  // At the end, or at `row`.
  void add_log_item(const QString& ts, const QString& msg, const QString& kind, int row = -1);
  // To the newest line, now or once the list can be seen.
  void scroll_log_when_seen();
  void start_status_read();
  // A session left open by an earlier run (killed) or by obrelinctl, looked
  // for on the status thread with the reading it goes with.
  struct SessionLook {
    bool looked = false;
    std::optional<std::int64_t> open;  // the tunnel is up and continues it
  };
  void on_status_read(const wireguard::StatusReading& reading, bool failed, const SessionLook& look);
  void apply_status(const wireguard::StatusReading& reading, const SessionLook* look = nullptr);
  // Paints the state presenter's view (badge, button, icons) when it changed.
  void show_state();

  // connection and access
  void start_connect(bool silent);
  void start_disconnect();
  void begin_task(flows::TaskKind kind);
  void on_task_done(bool ok, const QString& msg, const QString& tag);
  void check_reconnect();
  void warn_foreign_interfaces();
  void probe_access(bool prompt_if_closed);
  void retry_probe();
  void on_probe_reply(const QVariant& result);
  void open_access_dialog();
  void announce_access_granted();
  void verify_access_effective();
  void on_reach_reply(const QVariant& result);

  // update
  void schedule_first_update_check();
  // `blocked`: why this program cannot install an offer, asked with the check.
  void on_update_checked(const QVariant& result, const std::optional<std::string>& blocked);
  void on_download_progress(qint64 received, qint64 total);
  void on_update_installed(const QVariant& result);
  void restart_program();
  // Shows or hides the banner as the offer, the tunnel and an installation say.
  void sync_banner();
  // The banner, built the first time an offer is shown.
  UpdateBanner* offer_banner();

  // A dialog of ours already open: to the front, instead of a second one.
  static void raise_dialog(QWidget* dialog);

  // live statistics
  // The timers that only repaint (the duration each second, the latency
  // badge) run while the window can be seen, the duration's only while
  // connected; shown again, both are brought up to date at once.
  void sync_paint_timers();
  void tick_duration();
  void update_bw();
  void update_ping();
  void on_ping_done(const QVariant& result);
  void set_ping_badge(const flows::PingBadge& badge);

  // The DNS health check off the interface thread, in order with the status
  // reads; its lines are journalled there and shown here, then `then` runs.
  void check_dns_health_then(std::function<void()> then = nullptr);
  // Lines already written to the journal by a worker: shown only.
  void show_logged(const std::vector<flows::JournalLine>& lines);

  flows::JournalFn journal_fn();
  Config snapshot() const { return cfg_; }

  Config& cfg_;
  Calls calls_;
  // Why the offer cannot be installed by this program (package, no key).
  std::optional<std::string> update_blocked_;

  bool is_connected_ = false;
  QDateTime connected_since_;
  flows::BandwidthSampler sampler_;
  std::optional<std::int64_t> session_id_;
  bool status_seen_ = false;    // the first status read after the start has been applied
  bool take_over_due_ = false;  // a look for an open session is owed to the next read
  // Shared with the status thread and the tunnel tasks (see main_window.cpp).
  class FirstLook;
  std::shared_ptr<FirstLook> first_look_;
  // What the running tunnel task recorded on its own thread once wg-quick
  // returned (history, journal, DNS check); the interface thread only shows it.
  struct TaskRecords;
  std::shared_ptr<TaskRecords> task_records_;
  // Set at quit: a task that ends afterwards records nothing, as before.
  std::shared_ptr<std::atomic<bool>> quit_seen_ = std::make_shared<std::atomic<bool>>(false);

  QPointer<TaskWorker> worker_;
  // Long-lived: the status and latency reads come back every few seconds.
  JobThread* status_jobs_ = nullptr;
  JobThread* ping_jobs_ = nullptr;
  bool ping_running_ = false;
  bool status_running_ = false;
  QPointer<ValueWorker> probe_worker_;
  QPointer<ValueWorker> reach_worker_;
  QPointer<ValueWorker> update_worker_;
  QPointer<AccessCodeDialog> access_dialog_;

  flows::AccessState access_;
  flows::ReconnectState reconnect_;
  bool quitting_ = false;
  std::set<std::string> warned_foreign_;
  bool details_expanded_ = false;
  bool tray_present_ = false;
  bool hidden_ = false;  // hidden or minimised since it was last shown
  bool log_scroll_due_ = false;
  int log_clears_ = 0;  // a journal read in flight before a clear is not shown
  bool admin_open_ = false;
  bool history_open_ = false;
  int status_reads_ = 0;

  flows::UpdateState update_;
  bool installing_ = false;
  std::vector<std::string> restart_args_;
  // Set at quit: a download in flight stops at its next chunk.
  std::shared_ptr<std::atomic<bool>> update_cancel_ = std::make_shared<std::atomic<bool>>(false);
  QIcon window_icon_;  // the state's; set on the window once it has been painted
  bool first_frame_shown_ = false;
  QString window_css_;  // gathered while building, set once (build_ui)
  std::set<QString> css_keys_;
  std::map<QString, QString> text_looks_;        // colour;size;bold -> look name
  std::optional<flows::StateView> shown_state_;  // what the styles and icons show
  flows::TaskKind task_kind_ = flows::TaskKind::none;
  std::optional<long long> handshake_age_;  // of the last status read

  // A status read started before the last tunnel task ended may describe the
  // tunnel as it was; its answer is dropped and the read made again.
  std::uint64_t status_epoch_ = 0;
  std::uint64_t status_read_epoch_ = 0;
  bool status_again_ = false;

  QTimer* status_timer_ = nullptr;
  QTimer* clock_timer_ = nullptr;
  QTimer* bw_timer_ = nullptr;
  QTimer* ping_timer_ = nullptr;
  QTimer* reconnect_timer_ = nullptr;
  QTimer* update_check_timer_ = nullptr;

  QLabel* header_icon_ = nullptr;
  QComboBox* profile_combo_ = nullptr;
  UpdateBanner* update_banner_ = nullptr;
  QLabel* status_badge_ = nullptr;
  QLabel* duration_label_ = nullptr;
  QLabel* ping_badge_ = nullptr;
  QPushButton* connect_button_ = nullptr;
  QPushButton* access_button_ = nullptr;
  QPushButton* details_toggle_ = nullptr;
  QVBoxLayout* central_layout_ = nullptr;
  QWidget* details_panel_ = nullptr;  // built by details()
  BandwidthGraph* bw_graph_ = nullptr;
  QListWidget* log_list_ = nullptr;
  std::map<std::string, QLabel*> info_labels_;
  // What the details show, kept while they are not built.
  std::map<std::string, QString> info_text_;
  BandwidthSeries bw_series_;
  struct LogLine {
    QString text;
    QString color;
    QString tooltip;
  };
  std::vector<LogLine> log_lines_;
  // Into the journal's list, or kept for it while it is not built.
  void put_log_line(LogLine line, int row = -1);
  // Empties the journal's list, or what is kept for it.
  void clear_log_lines();
};

}  // namespace obrelin
