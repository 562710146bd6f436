#pragma once
// Noticing that the machine woke from sleep. A tunnel or a DNS set-up often
// does not survive a suspend, and the access server may have put the peer
// back in quarantine meanwhile: the window checks all three at once instead
// of waiting for its timers. The system's own notice (logind) is used where
// it exists; everywhere, the wall clock running ahead of the monotonic clock
// (which stands still while the machine sleeps) tells the same.

#include <chrono>
#include <optional>
#include <string>

namespace obrelin::flows {

using WallClock = std::chrono::system_clock;
using MonoClock = std::chrono::steady_clock;

// How often both clocks are compared, and by how much the wall clock must
// have run ahead between two samples to count as a sleep.
inline constexpr std::chrono::seconds RESUME_SAMPLE{5};
inline constexpr std::chrono::seconds RESUME_MIN_JUMP{20};
class ResumeWatch {
 public:
  // One sample of both clocks; true when the wall clock ran ahead of the
  // monotonic clock by RESUME_MIN_JUMP or more since the previous sample.
  bool clock_sample(WallClock::time_point wall, MonoClock::time_point mono);

 private:
  std::optional<WallClock::time_point> last_wall_;
  std::optional<MonoClock::time_point> last_mono_;
};

// The one journal line of a wake-up.
std::string resume_journal_text();

}  // namespace obrelin::flows
