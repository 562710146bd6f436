#include "app/ui/single_instance.h"

// What both systems share; the constructors and the listening end are in
// single_instance_posix.cpp and single_instance_windows.cpp.

namespace obrelin {

void SingleInstanceGuard::on_activate_requested(std::function<void()> callback) { callback_ = std::move(callback); }

void SingleInstanceGuard::activate() {
  // A copy: the callback may replace itself while it runs.
  if (auto callback = callback_) callback();
}

}  // namespace obrelin
