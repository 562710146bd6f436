// What the main window costs the interface thread and the machine.
//
//   window_bench stall [SECONDS] [from-start]
//                                inside a lab client namespace with the tunnel
//                                up: the longest event the interface thread
//                                handles while every timer runs (from-start:
//                                the first read's and first probe's included).
//   window_bench cycle [N]       inside a lab client namespace with the tunnel
//                                down and access open: click → connected and
//                                click → disconnected against bare wg-quick.
//   window_bench wakeups [SECONDS]
//                                inside a lab client namespace with the tunnel
//                                up: the interface thread's wake-ups per minute
//                                with the window shown, then hidden.
//   window_bench paint window|minimal
//                                exits at the first paint of the main window
//                                (or of a minimal Qt window); the caller
//                                times the whole process (bench/run_window_bench.sh).
//   window_bench panel [N]       opens the administration panel over the main
//                                window N times: from the click to its first
//                                paint (median, max), and the first visit of
//                                each later tab.
//   window_bench idle window|minimal SECONDS
//                                stays idle, then prints resident memory and
//                                the CPU time used while idle.
#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QEventLoop>
#include <QMainWindow>
#include <QPushButton>
#include <QTabWidget>
#include <QThread>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/core/config.h"
#include "app/ui/admin/admin_window.h"
#include "app/ui/dialogs.h"
#include "app/ui/main_window.h"
#include "app/ui/theme/theme.h"
#include "app/utils/process.h"

using namespace obrelin;

namespace {

// Times every event the interface thread handles at the top level.
class TimingApp : public QApplication {
 public:
  using QApplication::QApplication;
  bool notify(QObject* receiver, QEvent* event) override {
    if (depth_ > 0 || QThread::currentThread() != thread()) return QApplication::notify(receiver, event);
    ++depth_;
    // Taken first: the event may delete its receiver (a deferred delete).
    const char* const what = receiver->metaObject()->className();
    const int type = static_cast<int>(event->type());
    QElapsedTimer t;
    t.start();
    const bool r = QApplication::notify(receiver, event);
    const double ms = static_cast<double>(t.nsecsElapsed()) / 1e6;
    --depth_;
    if (recording) {
      if (ms > longest) longest_what = std::string(what) + " (event " + std::to_string(type) + ")";
      longest = std::max(longest, ms);
      busy += ms;
      if (ms > 16.0) {
        ++over_frame;
        if (slow.size() < 20)
          slow.push_back(std::to_string(ms).substr(0, 6) + " ms " + what + " (event " + std::to_string(type) + ")");
      }
    }
    return r;
  }
  bool recording = false;
  double longest = 0;
  std::string longest_what;  // its receiver and event type
  double busy = 0;
  int over_frame = 0;
  std::vector<std::string> slow;  // the events over 16 ms, in order (the first 20)

 private:
  int depth_ = 0;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// "p25–p75" of v.
std::string spread(std::vector<double> v) {
  if (v.empty()) return "-";
  std::sort(v.begin(), v.end());
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f-%.1f", v[v.size() / 4], v[(v.size() * 3) / 4]);
  return buf;
}

// Each cycle's own ratio: the two sides ran seconds apart, under the same load.
std::vector<double> ratios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> out;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) out.push_back(a[i] / b[i]);
  return out;
}

double spawn_ms(const Argv& args) {
  QElapsedTimer t;
  t.start();
  process::run_command(args, 10);
  return static_cast<double>(t.nsecsElapsed()) / 1e6;
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

double cpu_s() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::unique_ptr<QWidget> make(const std::string& which, std::unique_ptr<Config>& cfg) {
  if (which == "minimal") {
    auto w = std::make_unique<QMainWindow>();
    w->setCentralWidget(new QLabel(QStringLiteral("Obrelin")));
    return w;
  }
  cfg = std::make_unique<Config>();
  theme::apply(QString::fromStdString(cfg->get({"ui", "theme"}, "dark").get<std::string>()));
  return std::make_unique<MainWindow>(*cfg);
}

// Lets the event loop run for ms with every timer armed, sleeping between
// events as the real program does (no busy polling that would split the
// timers' work into separate iterations).
void run_for(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// Runs the loop until done() holds, looking after each batch of events (the
// window's own timers wake it at least every second); false after limit_ms.
template <typename F>
bool run_until(F done, int limit_ms) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > limit_ms) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

// The window left alone on a live tunnel with every timer running: the
// longest event the interface thread handled, and how many exceeded one frame.
int stall(TimingApp& app, int seconds, bool from_start) {
  auto cfg = std::make_unique<Config>();
  app.recording = from_start;
  MainWindow w(*cfg);
  w.show();
  run_for(1500);
  if (!w.tunnel_seen_up()) {
    std::fprintf(stderr, "tunnel down: run inside a lab client namespace with the tunnel up\n");
    return 1;
  }
  if (!from_start) {
    app.longest = app.busy = 0;
    app.over_frame = 0;
    app.slow.clear();
  }
  app.recording = true;
  run_for(seconds * 1000);
  app.recording = false;
  std::printf("idle on a live tunnel for %d s%s, every timer running:\n", seconds,
              from_start ? " (and the start's events)" : "");
  std::printf("  longest interface-thread event: %.3f ms (%s); events over 16 ms: %d; busy %.1f ms/min\n", app.longest,
              app.longest_what.c_str(), app.over_frame, app.busy * 60.0 / seconds);
  for (const auto& each : app.slow) std::printf("    over 16 ms: %s\n", each.c_str());
  w.prepare_quit();
  return 0;
}

// Click → the window shows the tunnel up, then click → down, against bare
// wg-quick up/down of the same interface, interleaved with a random side
// first in each cycle; the longest interface-thread event of each click.
int cycle(TimingApp& app, int n) {
  auto cfg = std::make_unique<Config>();
  const std::string iface = cfg->interface_name();
  MainWindow w(*cfg);
  w.show();
  run_for(1500);
  auto* button = w.findChild<QPushButton*>(QStringLiteral("connect_button"));
  if (button == nullptr || w.tunnel_seen_up()) {
    std::fprintf(stderr, "needs the tunnel down and the window's connect button\n");
    return 1;
  }
  std::mt19937 rng(1);
  std::vector<double> up, down, bare_up, bare_down, stall_up, stall_down;
  double longest_seen = 0;
  std::string longest_what;
  auto click = [&](bool want_up, std::vector<double>& took, std::vector<double>& stalled) {
    // The bare side may have just changed the tunnel behind the window's
    // back: the click waits until the window has seen the state it acts on.
    run_for(300);
    w.refresh_status();
    run_until([&] { return !w.task_running() && !w.status_read_running() && w.tunnel_seen_up() != want_up; }, 20000);
    app.longest = 0;
    app.recording = true;
    QElapsedTimer t;
    t.start();
    button->click();
    const bool ok = run_until([&] { return !w.task_running() && w.tunnel_seen_up() == want_up; }, 30000);
    took.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
    app.recording = false;
    stalled.push_back(app.longest);
    if (app.longest > longest_seen) longest_seen = app.longest, longest_what = app.longest_what;
    return ok;
  };
  auto bare = [&](const char* verb, std::vector<double>& took) {
    run_for(300);
    took.push_back(spawn_ms({"wg-quick", verb, iface}));
  };
  for (int i = 0; i < n; ++i) {
    const bool window_first = (rng() & 1U) != 0;
    if (!window_first) bare("up", bare_up), bare("down", bare_down);
    if (!click(true, up, stall_up) || !click(false, down, stall_down)) {
      std::fprintf(stderr, "cycle %d: the window did not reach the expected state\n", i);
      w.prepare_quit();
      return 1;
    }
    if (window_first) bare("up", bare_up), bare("down", bare_down);
  }
  std::printf("cycles: %d\n", n);
  const auto report = [](const char* what, const char* bare_what, const std::vector<double>& took,
                         const std::vector<double>& bare, const std::vector<double>& stalled) {
    const auto r = ratios(took, bare);
    std::printf(
        "click -> %s: median %.1f ms (p25-p75 %s); bare %s %.1f ms (%s); ratio of medians %.3f; "
        "median of cycle ratios %.3f (%s); longest event %.1f ms\n",
        what, median(took), spread(took).c_str(), bare_what, median(bare), spread(bare).c_str(),
        median(took) / median(bare), median(r), spread(r).c_str(), *std::max_element(stalled.begin(), stalled.end()));
  };
  report("connected", "wg-quick up", up, bare_up, stall_up);
  report("disconnected", "wg-quick down", down, bare_down, stall_down);
  std::printf("longest event of a click: %.1f ms (%s)\n", longest_seen, longest_what.c_str());
  w.prepare_quit();
  return 0;
}

long voluntary_switches() {
  std::ifstream in("/proc/thread-self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::atol(line.c_str() + 24);
  return -1;
}

// The interface thread's wake-ups on a live tunnel, the window shown, then
// hidden (in the tray), then shown again: per minute each.
int wakeups(int seconds) {
  auto cfg = std::make_unique<Config>();
  MainWindow w(*cfg);
  w.show();
  run_for(3000);
  if (!w.tunnel_seen_up()) {
    std::fprintf(stderr, "tunnel down: run inside a lab client namespace with the tunnel up\n");
    return 1;
  }
  const auto per_minute = [seconds] {
    const long before = voluntary_switches();
    run_for(seconds * 1000);
    return static_cast<double>(voluntary_switches() - before) * 60.0 / seconds;
  };
  const double shown = per_minute();
  w.hide();
  run_for(500);
  const double hidden = per_minute();
  w.show();
  std::printf("interface-thread wake-ups per minute, connected and idle: shown %.0f; hidden %.0f\n", shown, hidden);
  w.prepare_quit();
  return 0;
}

int panel(TimingApp& app, int n) {
  auto cfg = std::make_unique<Config>();
  MainWindow w(*cfg);
  w.show();
  for (int i = 0; i < 20; ++i) app.processEvents(QEventLoop::AllEvents, 10);
  struct PaintSeen : QObject {
    bool seen = false;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Paint) seen = true;
      return false;
    }
  };
  std::vector<double> open_ms, built_ms, tabs_ms;
  for (int i = 0; i < n; ++i) {
    QElapsedTimer t;
    t.start();
    auto* p = new AdminWindow(*cfg, &w);
    built_ms.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
    PaintSeen filter;
    p->installEventFilter(&filter);
    p->show();
    while (!filter.seen) app.processEvents(QEventLoop::AllEvents, 5);
    open_ms.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
    // Each later tab, the first time it is shown.
    auto* tabs = p->findChild<QTabWidget*>(QStringLiteral("admin_tabs"));
    double longest_tab = 0;
    for (int k = 1; tabs != nullptr && k < tabs->count(); ++k) {
      QElapsedTimer tt;
      tt.start();
      tabs->setCurrentIndex(k);
      app.processEvents();
      longest_tab = std::max(longest_tab, static_cast<double>(tt.nsecsElapsed()) / 1e6);
    }
    tabs_ms.push_back(longest_tab);
    p->removeEventFilter(&filter);
    delete p;
    app.processEvents();
  }
  std::printf("panels opened: %d\n", n);
  std::printf("click to first paint: median %.1f ms, max %.1f ms\n", median(open_ms),
              *std::max_element(open_ms.begin(), open_ms.end()));
  std::printf("of which building it: median %.1f ms\n", median(built_ms));
  std::printf("slowest first visit of a later tab: median %.1f ms\n", median(tabs_ms));
  w.prepare_quit();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  TimingApp app(argc, argv);
  // A message box would wait for a person: the benches answer them all.
  if (mode == "stall" || mode == "cycle" || mode == "wakeups") dialogs::detail::set_scripted(true);
  if (mode == "stall")
    return stall(app, argc > 2 ? std::atoi(argv[2]) : 30, argc > 3 && std::string(argv[3]) == "from-start");
  if (mode == "cycle") return cycle(app, argc > 2 ? std::atoi(argv[2]) : 10);
  if (mode == "panel") return panel(app, argc > 2 ? std::atoi(argv[2]) : 10);
  if (mode == "wakeups") return wakeups(argc > 2 ? std::atoi(argv[2]) : 30);

  const std::string which = argc > 2 ? argv[2] : "window";
  std::unique_ptr<Config> cfg;
  auto w = make(which, cfg);
  if (mode == "paint") {
    struct PaintExit : QObject {
      bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) QTimer::singleShot(0, [] { std::_Exit(0); });
        return false;
      }
    } filter;
    w->installEventFilter(&filter);
    w->show();
    return app.exec();
  }
  if (mode == "idle") {
    const int seconds = argc > 3 ? std::atoi(argv[3]) : 60;
    w->show();
    QTimer::singleShot(2000, [&] {
      const double cpu0 = cpu_s();
      QTimer::singleShot(seconds * 1000, [&, cpu0] {
        const double used = cpu_s() - cpu0;
        std::printf("%s: RSS %ld KiB after %d s idle; CPU %.3f s = %.3f %% of one core\n", which.c_str(), rss_kib(),
                    seconds, used, 100.0 * used / seconds);
        std::fflush(stdout);
        std::_Exit(0);
      });
    });
    return app.exec();
  }
  std::fprintf(stderr,
               "usage: window_bench stall [SECONDS] | cycle [N] | panel [N] | paint window|minimal | idle "
               "window|minimal SECONDS\n");
  return 2;
}
