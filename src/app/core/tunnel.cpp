// Tunnel control shared by both systems: the status reads that never prompt,
// and the choice of the Linux or Windows decision trees at run time.
#include <algorithm>
#include <cctype>

#include "app/core/dns.h"
#include "app/core/tunnel_internal.h"
#include "app/core/wireguard.h"
#include "app/utils/helper_ipc.h"
#include "app/utils/platform_utils.h"
#include "app/utils/process.h"

namespace obrelin::wireguard {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

bool is_connected(const Config& cfg) {
  const auto name = cfg.interface_name();
  if (platform_utils::is_windows()) return detail::windows_service_running(detail::tunnel_service_name(name));
  return dns::interface_exists(name) && dns::interface_is_up(name);
}

bool interface_exists(const Config& cfg) { return dns::interface_exists(cfg.interface_name()); }

namespace detail {

std::string wg_show(const std::string& interface_name) {
  if (const auto reply = helper_ipc::call_helper({{"cmd", "get_status"}, {"name", interface_name}}, 1500)) {
    return helper_ipc::reply_ok(*reply) ? helper_ipc::reply_message(*reply) : std::string();
  }
  const auto r = process::run_privileged_readonly({platform_utils::wg_exe(), "show", interface_name}, 10);
  if (r.code != 0 || r.out.empty()) return {};
  // A wg run without the needed rights complains on standard error; whatever
  // it printed then is not the interface's status.
  const auto err = lower(r.err);
  if (err.find("not permitted") != std::string::npos || err.find("unable to access") != std::string::npos) return {};
  return r.out;
}

}  // namespace detail
}  // namespace obrelin::wireguard
