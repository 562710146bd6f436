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
  if (existed && process::run_privileged({"ip", "link", "delete", "dev", name}, 20).code == 0)
    actions.push_back("ip link delete " + name);
  for (auto& a : dns::cleanup(name)) actions.push_back(std::move(a));
  // The per-link split-DNS settings live and die with the link: with no
  // interface there is nothing to revert, and nothing privileged may run.
  if (existed) dns::cleanup_split_dns(cfg);
  return actions;
}

OpResult connect_linux(const Config& cfg) {
  if (!cfg.configured()) return {false, std::string(MSG_NOT_CONFIGURED)};
  const auto written = wireguard::write_client_config(cfg);
  if (!written.ok) return {false, std::string(MSG_WRITE_FAILED) + written.message};

  if (is_connected(cfg)) return {true, std::string(MSG_ALREADY_UP)};
  const auto name = cfg.interface_name();
  // wg-quick refuses to bring up a name that already exists.
  if (dns::interface_exists(name)) force_cleanup_linux(cfg);

  const auto r = process::run_privileged({"wg-quick", "up", name}, 90);
  if (r.code == 0) return {true, success_message(cfg)};
  // Past its limit wg-quick was asked to stop, but it may have finished
  // bringing the tunnel up first: read the state again before tearing down.
  if (r.code == -1 && r.err == "Timeout" && is_connected(cfg)) return {true, success_message(cfg)};
  force_cleanup_linux(cfg);
  const auto error = strip_boxed_banner(r.err);
  return {false, error.empty() ? "Erreur lors de la connexion" : error};
}

OpResult disconnect_linux(const Config& cfg) {
  const auto name = cfg.interface_name();
  if (auto problem = interface_name_problem(name)) return {false, *problem};
  CommandResult down{0, "", ""};
  const bool was_up = is_connected(cfg);
  if (was_up) down = process::run_privileged({"wg-quick", "down", name}, 60);
  force_cleanup_linux(cfg);
  if ((was_up && down.code == 0) || !dns::interface_exists(name)) return {true, std::string(MSG_DOWN)};
  const auto error = strip_boxed_banner(down.err);
  return {false, error.empty() ? "Erreur lors de la déconnexion" : error};
}

}  // namespace obrelin::wireguard::detail
