// One copy of a program guarded by SingleInstanceGuard, for tests that need
// two real processes.
//
//   instance_probe NAME hold [REPORT]  prints "acquired" or "refused"; while it
//                                      runs, prints "activated" for every knock.
//                                      With REPORT, also appends to that file
//                                      "acquired|refused PID SID STDOUT"
//   instance_probe NAME knock          prints "acquired" or "refused" and the time
//                                      try_acquire took (ms), then ends
//   instance_probe NAME restart REPORT takes the name, arranges to be started
//                                      again as "NAME hold REPORT" once it has
//                                      ended, keeps the name 300 ms, then ends

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "app/ui/single_instance.h"
#include "app/utils/relaunch.h"

namespace {

void report(const char* file, const char* what) {
  std::error_code ec;
  const auto out = std::filesystem::read_symlink("/proc/self/fd/1", ec);
  std::ofstream(file, std::ios::app) << what << ' ' << ::getpid() << ' ' << ::getsid(0) << ' ' << out.string() << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  QCoreApplication app(argc, argv);
  obrelin::SingleInstanceGuard guard(QString::fromUtf8(argv[1]), nullptr);
  guard.on_activate_requested([] {
    std::puts("activated");
    std::fflush(stdout);
  });
  QElapsedTimer timer;
  timer.start();
  const bool first = guard.try_acquire();
  std::printf("%s %lld\n", first ? "acquired" : "refused", static_cast<long long>(timer.elapsed()));
  std::fflush(stdout);
  if (std::strcmp(argv[2], "hold") == 0) {
    if (argc > 3) report(argv[3], first ? "acquired" : "refused");
    return first ? QCoreApplication::exec() : 0;
  }
  if (std::strcmp(argv[2], "restart") == 0 && argc > 3 && first) {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    const std::string error = obrelin::relaunch::start_after_exit(self, {argv[1], "hold", argv[3]});
    report(argv[3], error.empty() ? "restarting" : "failed");
    QTimer::singleShot(300, &app, &QCoreApplication::quit);
    return QCoreApplication::exec();
  }
  return 0;
}
