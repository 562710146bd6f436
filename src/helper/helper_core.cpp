#include "helper/helper_core.h"

#include <fstream>
#include <regex>

#include "app/core/dns.h"
#include "app/utils/ipnet.h"
#include "app/utils/platform_utils.h"
#include "app/utils/process.h"

namespace fs = std::filesystem;

namespace obrelin::helper {
namespace {

Json reply(bool ok, const std::string& message) { return Json{{"ok", ok}, {"message", message}}; }

std::string str_member(const Json& request, const char* name) {
  const auto it = request.find(name);
  if (it == request.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

Json from_command(const CommandResult& r) {
  if (r.code == 0) return reply(true, r.out);
  return reply(false, !r.err.empty() ? r.err : r.out);
}

const std::string REFUSED_TUNNEL = "Tunnel refusé : seul le tunnel Obrelin de cette machine est accepté.";
const std::string REFUSED_PATH =
    "Configuration refusée : seul le fichier du tunnel dans le dossier Obrelin de l'utilisateur est accepté.";

}  // namespace

namespace detail {

bool valid_tunnel_name(const std::string& name) {
  static const std::regex pattern("[A-Za-z0-9_=+.-]{1,32}");
  return std::regex_match(name, pattern);
}

bool valid_domain(const std::string& domain) {
  // An NRPT namespace: a name or a leading-dot suffix, letters, digits and hyphens.
  static const std::regex pattern(
      R"(\.?([A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?\.)*[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)");
  return domain.size() <= 253 && std::regex_match(domain, pattern);
}

bool valid_ip(const std::string& address) { return ipnet::parse_address(address).has_value(); }

bool allowed_config_path(const fs::path& path, const fs::path& config_dir, const std::string& tunnel_name) {
  if (config_dir.empty() || !path.is_absolute()) return false;
  std::error_code ec;
  if (path.filename() != fs::path(tunnel_name + ".conf")) return false;
  // No link anywhere on the way: the file must be the one in the folder.
  const auto status = fs::symlink_status(path, ec);
  if (ec || !fs::is_regular_file(status)) return false;
  const auto real_file = fs::canonical(path, ec);
  if (ec) return false;
  const auto real_dir = fs::canonical(config_dir, ec);
  if (ec) return false;
  return real_file.parent_path() == real_dir && real_file == real_dir / path.filename();
}

}  // namespace detail

Settings load_settings(const fs::path& file) {
  Settings s;
  try {
    std::ifstream in(file, std::ios::binary);
    if (!in) return s;
    const Json j = Json::parse(in, nullptr, false);
    if (!j.is_object()) return s;
    if (auto it = j.find("tunnel_name"); it != j.end() && it->is_string() && detail::valid_tunnel_name(*it))
      s.tunnel_name = it->get<std::string>();
    if (auto it = j.find("update_server"); it != j.end() && it->is_string()) s.update_server = it->get<std::string>();
  } catch (...) {
    return Settings{};
  }
  return s;
}

Json handle_request(const Json& request, const Context& ctx) {
  try {
    if (!request.is_object()) return reply(false, "Requête illisible.");
    const std::string cmd = str_member(request, "cmd");
    const std::string& own = ctx.settings.tunnel_name;
    const std::string name = str_member(request, "name");
    const std::string service = "WireGuardTunnel$" + own;

    if (cmd == "get_status") {
      if (name != own) return reply(false, REFUSED_TUNNEL);
      Argv args{platform_utils::wg_exe(), "show", own};
      const auto it = request.find("latest_handshakes");
      if (it != request.end() && it->is_boolean() && it->get<bool>()) args.push_back("latest-handshakes");
      return from_command(process::run_command(args, 10));
    }
    if (cmd == "install_tunnel") {
      if (name != own) return reply(false, REFUSED_TUNNEL);
      const fs::path path(str_member(request, "config_path"));
      if (!detail::allowed_config_path(path, ctx.caller.config_dir, own)) return reply(false, REFUSED_PATH);
      return from_command(
          process::run_command({platform_utils::wireguard_exe(), "/installtunnelservice", path.string()}, 60));
    }
    if (cmd == "uninstall_tunnel") {
      if (name != own) return reply(false, REFUSED_TUNNEL);
      return from_command(process::run_command({platform_utils::wireguard_exe(), "/uninstalltunnelservice", own}, 60));
    }
    if (cmd == "start_tunnel_service" || cmd == "stop_tunnel_service") {
      if (name != own) return reply(false, REFUSED_TUNNEL);
      const std::string action = cmd == "start_tunnel_service" ? "start" : "stop";
      return from_command(process::run_command({"sc.exe", action, service}, 45));
    }
    const std::string rule = std::string(dns::detail::SPLIT_DNS_RULE_PREFIX) + own;
    if (cmd == "set_split_dns") {
      if (str_member(request, "rule_name") != rule) return reply(false, "Règle DNS refusée.");
      const std::string server = str_member(request, "server");
      if (!detail::valid_ip(server)) return reply(false, "Serveur DNS refusé : adresse IP attendue.");
      std::vector<std::string> domains;
      const auto it = request.find("domains");
      if (it == request.end() || !it->is_array() || it->empty() || it->size() > 64)
        return reply(false, "Domaines refusés.");
      for (const auto& d : *it) {
        if (!d.is_string() || !detail::valid_domain(d.get<std::string>())) return reply(false, "Domaines refusés.");
        domains.push_back(d.get<std::string>());
      }
      return from_command(process::run_command({"powershell", "-NoProfile", "-NonInteractive", "-Command",
                                                dns::detail::nrpt_add_split_dns_ps(server, domains, rule)},
                                               15));
    }
    if (cmd == "clear_split_dns") {
      if (str_member(request, "rule_name") != rule) return reply(false, "Règle DNS refusée.");
      return from_command(process::run_command(
          {"powershell", "-NoProfile", "-NonInteractive", "-Command", dns::detail::nrpt_remove_split_dns_ps(rule)},
          15));
    }
    if (cmd == "apply_update") {
      // The caller's "api_base" is not used: whoever can open the pipe could
      // otherwise point the service at a server of their own.
      if (ctx.settings.update_server.empty())
        return reply(false, "Mise à jour refusée : aucun serveur de mise à jour n'est configuré pour ce service.");
      if (!ctx.update) return reply(false, "Mise à jour indisponible.");
      try {
        return reply(true, ctx.update(ctx.settings.update_server));
      } catch (const std::exception& e) {
        return reply(false, e.what());
      }
    }
    return reply(false, "Commande inconnue.");
  } catch (...) {
    return reply(false, "Requête refusée.");
  }
}

}  // namespace obrelin::helper
