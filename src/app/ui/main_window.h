#pragma once
// The program's main window: tunnel state, the one connect button, the access
// code entry, the collapsible details (traffic, handshake, summary, graph,
// journal), the profile selector and the footer buttons. Every decision that
// is not painting comes from app/flows; this class wires timers, workers and
// widgets around it.

#include <QDateTime>
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "app/core/config.h"
#include "app/core/vpn_session.h"
#include "app/core/wireguard.h"
#include "app/flows/access.h"
#include "app/flows/connection.h"
#include "app/flows/live_stats.h"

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
class ValueWorker;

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
  // Connects only, never takes the tunnel down (start-up auto-connect).
  void connect_if_down();
  // The tunnel is up and access is not open: the code entry is offered.
  bool access_code_needed() const;
  // Opens the code dialog (button, tray); says so when the tunnel is down.
  void request_access_code();
  // The administrator password, then admin_panel_requested.
  void open_admin();
  void open_history();

  // Runs now: one status read, then what the window shows of it.
  void refresh_status();

  // Where the blocking calls go. Empty members use the real core calls; the
  // functions run on worker threads and must not touch widgets.
  struct Calls {
    std::function<vpn_session::AuthResult(const Config&)> session_status;
    std::function<vpn_session::AuthResult(const Config&, const std::string&)> authenticate;
    std::function<bool(const Config&)> remote_network_reachable;
    std::function<wireguard::LivenessReading(const Config&)> ping_or_handshake;
  };
  // Tests only; applies to windows built afterwards.
  static void set_calls_for_tests(Calls calls);
  // Tests only: the clock of the access decisions (empty: the system's).
  static void set_clock_for_tests(std::function<flows::TimePoint()> clock);

  // Read-only views for the tray and tests.
  bool tunnel_seen_up() const { return is_connected_; }
  const flows::AccessState& access_state() const { return access_; }
  bool task_running() const;
  bool status_read_running() const;
  std::optional<std::int64_t> session_id() const { return session_id_; }

 signals:
  // The password gate passed: a connected slot runs the administration panel
  // modally (the window reloads its profiles and status when the slot returns).
  void admin_panel_requested();
  // Progress of an update download, emitted from the update worker.
  void update_progress(int received, int total);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  // construction
  void build_ui();
  QWidget* build_header();
  QWidget* build_status_action();
  QWidget* build_details();
  QWidget* build_dynamic_details();
  QWidget* build_config_summary();
  QWidget* build_footer();
  QLabel* lbl(const QString& text, int fixed = 0, const QString& color = {}, int size = 12);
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
  void add_log_item(const QString& ts, const QString& msg, const QString& kind);
  void start_status_read();
  void on_status_read(const wireguard::StatusInfo& info, bool failed);
  void apply_status(const wireguard::StatusInfo& info);

  // connection and access
  void start_connect(bool silent);
  void start_disconnect();
  void begin_task(const QString& label);
  void on_task_done(bool ok, const QString& msg, const QString& tag);
  void check_reconnect();
  void check_dns_health();
  void warn_foreign_interfaces();
  void probe_access(bool prompt_if_closed);
  void retry_probe();
  void on_probe_reply(const QVariant& result);
  void open_access_dialog();
  void announce_access_granted();
  void verify_access_effective();
  void on_reach_reply(const QVariant& result);

  // live statistics
  void tick_duration();
  void update_bw();
  void update_ping();
  void on_ping_done(const QVariant& result);
  void set_ping_badge(const flows::PingBadge& badge);

  flows::JournalFn journal_fn();
  Config snapshot() const { return cfg_; }

  Config& cfg_;
  Calls calls_;

  bool is_connected_ = false;
  QDateTime connected_since_;
  flows::BandwidthSampler sampler_;
  std::optional<std::int64_t> session_id_;
  std::optional<wireguard::ByteCounters> disconnect_counters_;

  QPointer<TaskWorker> worker_;
  QPointer<ValueWorker> ping_worker_;
  QPointer<ValueWorker> probe_worker_;
  QPointer<ValueWorker> reach_worker_;
  QPointer<ValueWorker> update_worker_;
  QPointer<ValueWorker> status_worker_;
  QPointer<AccessCodeDialog> access_dialog_;

  flows::AccessState access_;
  flows::ReconnectState reconnect_;
  bool quitting_ = false;
  std::set<std::string> warned_foreign_;
  bool details_expanded_ = false;
  std::optional<bool> shown_connected_;  // the state the styles and icons show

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

  QLabel* header_icon_ = nullptr;
  QComboBox* profile_combo_ = nullptr;
  QWidget* update_banner_ = nullptr;
  QLabel* status_badge_ = nullptr;
  QLabel* duration_label_ = nullptr;
  QLabel* ping_badge_ = nullptr;
  QPushButton* connect_button_ = nullptr;
  QPushButton* access_button_ = nullptr;
  QPushButton* details_toggle_ = nullptr;
  QWidget* details_panel_ = nullptr;
  BandwidthGraph* bw_graph_ = nullptr;
  QListWidget* log_list_ = nullptr;
  std::map<std::string, QLabel*> info_labels_;
};

}  // namespace obrelin
