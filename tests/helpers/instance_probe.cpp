// One copy of a program guarded by SingleInstanceGuard, for tests that need
// two real processes.
//
//   instance_probe NAME hold    prints "acquired" or "refused"; while it runs,
//                               prints "activated" for every knock
//   instance_probe NAME knock   prints "acquired" or "refused" and the time
//                               try_acquire took (ms), then ends

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>
#include <cstring>

#include "app/ui/single_instance.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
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
  if (std::strcmp(argv[2], "hold") == 0 && first) return QCoreApplication::exec();
  return 0;
}
