// Tunnel control on Linux: wg-quick through the elevation ladder, and a
// forced clean-up after every failed start and every stop, because
// `wg-quick down` refuses to run once the interface is gone and would then
// never remove its DNS entry.
#include "app/core/dns.h"
#include "app/core/tunnel_internal.h"
#include "app/core/wireguard.h"
#include "app/utils/process.h"

namespace obrelin::wireguard::detail {

std::vector<std::string> force_cleanup_linux(const Config& cfg) {
  const auto name = cfg.interface_name();
  // The name becomes a command argument below; one that could not have been
  // written as a tunnel file names no tunnel of ours.
  if (interface_name_problem(name)) return {};
  std::vector<std::string> actions;
  const bool existed = dns::interface_exists(name);
  // Someone else's link under our name (a typo such as eth0) stays as it is,
  // and so do its DNS settings.
  if (existed && !dns::interface_is_wireguard(name)) return {};
  if (existed) {
    // The per-link split-DNS settings can only be reverted while the link is
    // there; once it is gone they are gone with it.
    dns::cleanup_split_dns(cfg);
    if (process::run_privileged({"ip", "link", "delete", "dev", name}, 20).code == 0)
      actions.push_back("ip link delete " + name);
  }
  for (auto& a : dns::cleanup(name)) actions.push_back(std::move(a));
  return actions;
}

OpResult connect_linux(const Config& cfg) {
  if (!cfg.configured()) return {false, std::string(MSG_NOT_CONFIGURED)};
  const auto name = cfg.interface_name();
  // Checked before anything is written: a running tunnel needs no privileged
  // step, and so no prompt.
  if (!interface_name_problem(name)) {
    if (is_connected(cfg)) return {true, std::string(MSG_ALREADY_UP)};
    if (dns::interface_exists(name) && !dns::interface_is_wireguard(name)) return {false, not_wireguard_message(name)};
  }
  const auto written = wireguard::write_client_config(cfg);
  if (!written.ok) return {false, std::string(MSG_WRITE_FAILED) + written.message};

  // wg-quick refuses to bring up a name that already exists.
  if (dns::interface_exists(name)) force_cleanup_linux(cfg);

  const auto r = process::run_privileged({"wg-quick", "up", name}, 90);
  if (r.code == 0) return {true, success_message(cfg)};
  // Past its limit wg-quick was asked to stop, but it may have finished
  // bringing the tunnel up first: read the state again before tearing down.
  if (r.code == -1 && r.err == "Timeout" && is_connected(cfg)) return {true, success_message(cfg)};
  force_cleanup_linux(cfg);
  const auto error = with_interface_in_hint(strip_boxed_banner(r.err), name);
  return {false, error.empty() ? "Erreur lors de la connexion" : error};
}

OpResult disconnect_linux(const Config& cfg) {
  const auto name = cfg.interface_name();
  if (auto problem = interface_name_problem(name)) return {false, *problem};
  if (dns::interface_exists(name) && !dns::interface_is_wireguard(name)) return {false, not_wireguard_message(name)};
  CommandResult down{0, "", ""};
  const bool was_up = is_connected(cfg);
  if (was_up) down = process::run_privileged({"wg-quick", "down", name}, 60);
  force_cleanup_linux(cfg);
  if ((was_up && down.code == 0) || !dns::interface_exists(name)) return {true, std::string(MSG_DOWN)};
  const auto error = with_interface_in_hint(strip_boxed_banner(down.err), name);
  return {false, error.empty() ? "Erreur lors de la déconnexion" : error};
}

}  // namespace obrelin::wireguard::detail
