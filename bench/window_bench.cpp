// What the main window costs the interface thread and the machine.
//
//   window_bench stall [N]       inside a lab client namespace with the tunnel
//                                up: the longest event the interface thread
//                                handles per status refresh (median, max),
//                                against one bare `wg show` and one
//                                `sudo -n wg show` process.
//   window_bench paint window|minimal
//                                exits at the first paint of the main window
//                                (or of a minimal Qt window); the caller
//                                times the whole process (bench/run_window_bench.sh).
//   window_bench idle window|minimal SECONDS
//                                stays idle, then prints resident memory and
//                                the CPU time used while idle.
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMainWindow>
#include <QThread>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/core/config.h"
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
    QElapsedTimer t;
    t.start();
    const bool r = QApplication::notify(receiver, event);
    const double ms = static_cast<double>(t.nsecsElapsed()) / 1e6;
    --depth_;
    if (recording) longest = std::max(longest, ms), busy += ms;
    return r;
  }
  bool recording = false;
  double longest = 0;
  double busy = 0;

 private:
  int depth_ = 0;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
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

int stall(TimingApp& app, int n) {
  auto cfg = std::make_unique<Config>();
  MainWindow w(*cfg);
  w.show();
  if (auto* t = w.findChild<QTimer*>(QStringLiteral("status_timer"))) t->stop();
  const std::string iface = cfg->interface_name();
  auto idle = [&](int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms || w.status_read_running()) app.processEvents(QEventLoop::AllEvents, 5);
  };
  idle(500);
  if (!w.tunnel_seen_up()) {
    std::fprintf(stderr, "tunnel down: run inside a lab client namespace with the tunnel up\n");
    return 1;
  }
  std::vector<double> longest, busy, bare, sudo;
  for (int i = 0; i < n; ++i) {
    app.longest = app.busy = 0;
    app.recording = true;
    QMetaObject::invokeMethod(
        &w, [&w] { w.refresh_status(); }, Qt::QueuedConnection);
    idle(60);
    app.recording = false;
    longest.push_back(app.longest);
    busy.push_back(app.busy);
    bare.push_back(spawn_ms({"wg", "show", iface}));
    sudo.push_back(spawn_ms({"sudo", "-n", "wg", "show", iface}));
  }
  std::printf("refreshes: %d\n", n);
  std::printf("longest event per refresh: median %.3f ms, max %.3f ms\n", median(longest),
              *std::max_element(longest.begin(), longest.end()));
  std::printf("interface-thread busy per refresh: median %.3f ms\n", median(busy));
  std::printf("bare `wg show` spawn: median %.3f ms\n", median(bare));
  std::printf("`sudo -n wg show` spawn: median %.3f ms\n", median(sudo));
  std::printf("ratio (median longest / median sudo spawn): %.3f\n", median(longest) / median(sudo));
  w.prepare_quit();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  TimingApp app(argc, argv);
  if (mode == "stall") return stall(app, argc > 2 ? std::atoi(argv[2]) : 100);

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
  std::fprintf(stderr, "usage: window_bench stall [N] | paint window|minimal | idle window|minimal SECONDS\n");
  return 2;
}
