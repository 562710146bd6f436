#pragma once
// Pieces of tunnel control shared between its files and its tests; not for
// other modules.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/config.h"
#include "app/core/types.h"
#include "app/utils/file_lock.h"
#include "app/utils/process.h"

namespace obrelin::wireguard::detail {

inline constexpr std::string_view MSG_NOT_CONFIGURED = "WireGuard non configuré. Ouvrez le panneau Admin.";
inline constexpr std::string_view MSG_WRITE_FAILED = "Impossible d'écrire la config : ";
inline constexpr std::string_view MSG_ALREADY_UP = "Tunnel WireGuard déjà actif";
inline constexpr std::string_view MSG_UP = "Tunnel WireGuard activé";
inline constexpr std::string_view MSG_DOWN = "Tunnel WireGuard désactivé";

// The elevation failure names the interface its sudoers rule is for.
std::string with_interface_in_hint(std::string error, const std::string& name);

// ---- one tunnel operation at a time, across processes ----
// An advisory lock on a file of the configuration folder, per interface.
// The window, obrelinctl and the exit path all take it around connect,
// disconnect and the forced clean-up; a second caller waits, then gives up.
class TunnelLock {
 public:
  explicit TunnelLock(const std::string& interface_name);
  ~TunnelLock();
  TunnelLock(const TunnelLock&) = delete;
  TunnelLock& operator=(const TunnelLock&) = delete;
  // False only when another holder kept the lock past the wait; a folder
  // where no lock file can be made does not block the operation.
  bool acquired() const { return !lock_ || !lock_->busy(); }

 private:
  std::optional<file_lock::Guard> lock_;
};
// Tests only: how long a second caller waits (nullopt: the real limit).
void set_lock_wait_for_tests(std::optional<std::chrono::milliseconds> wait);

// ---- waiting for the tunnel ----
using Clock = std::chrono::steady_clock;
struct WaitTiming {
  std::chrono::milliseconds limit{15000};
  std::chrono::milliseconds poll{500};
};
// Polls `up` until it answers true or `limit` has passed on `now`; the test
// is made once more before the deadline is checked, so a tunnel that comes up
// at the last poll counts.
bool wait_until(const std::function<bool()>& up, WaitTiming timing, const std::function<Clock::time_point()>& now,
                const std::function<void(std::chrono::milliseconds)>& sleep);
bool wait_for_tunnel(const Config& cfg);
// Tests only: shorter limits for wait_for_tunnel (nullopt: the real ones).
void set_wait_timing_for_tests(std::optional<WaitTiming> timing);

// "Tunnel WireGuard activé", with the split-DNS warning on a second line.
std::string success_message(const Config& cfg);
// The same as far as it can be told before the tunnel is up (split DNS that
// cannot be tried is taken as working).
std::string foreseen_success_message(const Config& cfg);
// wg-quick's error text without the boxed warning wireguard-go prints when it
// stands in for the kernel module.
std::string strip_boxed_banner(std::string_view text);

// ---- Linux ----
OpResult connect_linux(const Config& cfg);
OpResult disconnect_linux(const Config& cfg);
std::vector<std::string> force_cleanup_linux(const Config& cfg);

// ---- Windows ----
// "WireGuardTunnel$" + the tunnel name: the service wireguard.exe creates.
std::string tunnel_service_name(const std::string& tunnel_name);
// Get-Service through unprivileged PowerShell, errors silenced.
bool windows_service_running(const std::string& service_name);
bool windows_service_exists(const std::string& service_name);

struct StepResult {
  bool ok = false;
  std::string error;
  bool operator==(const StepResult&) const = default;
};
// sc.exe plainly, then the helper service, then sc.exe elevated.
StepResult service_action(const std::string& action, const std::string& tunnel_name, int timeout_s = 45);
// The helper service, then wireguard.exe plainly, then elevated.
CommandResult install_tunnel_service(const std::string& conf_path, int timeout_s = 90);
CommandResult uninstall_tunnel_service(const std::string& tunnel_name, int timeout_s = 60);
// Whether our NRPT rule is there, read without privileges; true when the
// question itself fails, so a rule is never left behind on a guess.
bool split_dns_rule_present(const std::string& tunnel_name);

OpResult connect_windows(const Config& cfg);
OpResult disconnect_windows(const Config& cfg);
std::vector<std::string> force_cleanup_windows(const Config& cfg);

}  // namespace obrelin::wireguard::detail
