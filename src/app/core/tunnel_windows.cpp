// Tunnel control on Windows: the tunnel service that wireguard.exe creates,
// installed once and afterwards only started and stopped, so a connection
// does not cost a UAC prompt each time. Every privileged step is tried
// without elevation first, then through the helper service, and only last
// through UAC.
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <openssl/evp.h>

#include "app/core/dns.h"
#include "app/core/tunnel_internal.h"
#include "app/core/wireguard.h"
#include "app/utils/helper_ipc.h"
#include "app/utils/platform_utils.h"
#include "app/utils/process.h"
#include "app/utils/win32_api.h"

namespace fs = std::filesystem;

namespace obrelin::wireguard::detail {

namespace {

bool ps_says(const std::string& script, std::string_view word) {
  const auto r = dns::detail::powershell(script, 10);
  return r.code == 0 && r.out.find(word) != std::string::npos;
}

CommandResult helper_or_run(const Json& request, const Argv& args, int timeout_s) {
  if (const auto reply = helper_ipc::call_helper(request, 1500)) {
    return {helper_ipc::reply_ok(*reply) ? 0 : 1, "", helper_ipc::reply_message(*reply)};
  }
  // Works as is when the user was granted rights on the WireGuard manager.
  const auto plain = process::run_command(args, timeout_s);
  if (plain.code == 0) return plain;
  return process::run_privileged(args, timeout_s);
}

// The tunnel name wireguard.exe derives from the file: its base name without
// the extension. Both separators count, whatever system this runs on.
std::string tunnel_name_of(const std::string& conf_path) {
  const auto slash = conf_path.find_last_of("/\\");
  auto base = slash == std::string::npos ? conf_path : conf_path.substr(slash + 1);
  const auto dot = base.rfind('.');
  if (dot != std::string::npos && dot > 0) base.erase(dot);
  return base;
}

void remove_split_dns_rule(const Config& cfg) {
  if (split_dns_rule_present(cfg.interface_name())) dns::cleanup_split_dns(cfg);
}

// The installed tunnel service keeps the configuration it was installed
// with. A fingerprint of that text, kept beside config.json, tells whether the
// file written for this connection is still the same one; if not, the service
// is installed again, or the panel's changes would never reach the tunnel.
fs::path installed_fingerprint_file(const std::string& tunnel_name) {
  return platform_utils::get_config_dir() / ("tunnel-" + tunnel_name + ".sha256");
}

std::string file_fingerprint(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xF];
  }
  return out;
}

std::string read_installed_fingerprint(const std::string& tunnel_name) {
  try {
    std::ifstream in(installed_fingerprint_file(tunnel_name), std::ios::binary);
    std::string line;
    std::getline(in, line);
    return line;
  } catch (...) {
    return {};
  }
}

void remember_installed_fingerprint(const std::string& tunnel_name, const std::string& fingerprint) {
  try {
    const auto file = installed_fingerprint_file(tunnel_name);
    std::error_code ec;
    if (fingerprint.empty()) {
      fs::remove(file, ec);
      return;
    }
    std::ofstream(file, std::ios::binary | std::ios::trunc) << fingerprint;
  } catch (...) {
    // Without it the next connection only reinstalls once more.
  }
}

fs::path tunnel_rights_file(const std::string& tunnel_name) {
  return platform_utils::get_config_dir() / ("tunnel-" + tunnel_name + ".rights");
}

// Best effort: without it the user meets a UAC prompt again, as before the grant.
void reapply_tunnel_rights(const std::string& tunnel_name) {
  const auto sid = tunnel_rights_sid(tunnel_name);
  if (!sid) return;
  process::run_privileged({"powershell", "-NoProfile", "-NonInteractive", "-Command",
                           tunnel_acl_script(tunnel_service_name(tunnel_name), *sid)},
                          30);
}

}  // namespace

std::string tunnel_acl_header(const std::string& service, const std::string& sid) {
  return "$ErrorActionPreference = 'Stop'\n$service = " + process::ps_quote(service) +
         "\n$sid = " + process::ps_quote(sid) + "\n";
}

std::string tunnel_acl_steps() {
  return "$lines = & sc.exe sdshow $service\n"
         "$sddl = $lines | Where-Object { $_ -like 'D:*' } | Select-Object -First 1\n"
         "if (-not $sddl) { throw \"Lecture de la SDDL actuelle de '$service' impossible (sc sdshow)\" }\n"
         "$sddl = $sddl.Trim()\n"
         "$m = [regex]::Match($sddl, '^(D:[A-Z]*)((?:\\([^)]*\\))*)(S:.*)?$')\n"
         "if (-not $m.Success) { throw \"Format de SDDL inattendu pour '$service' : $sddl\" }\n"
         // A system part (a mandatory label, often) closes the descriptor: an
         // entry placed after it would make the whole descriptor invalid.
         "$new = $m.Groups[1].Value + $m.Groups[2].Value + \"(A;;" +
         std::string(TUNNEL_SERVICE_RIGHTS) +
         ";;;$sid)\" + $m.Groups[3].Value\n"
         "$out = & sc.exe sdset $service $new 2>&1\n"
         "if ($LASTEXITCODE -ne 0) { throw \"sc sdset a échoué (code $LASTEXITCODE) : $out\" }\n";
}

std::string tunnel_acl_script(const std::string& service, const std::string& sid) {
  return tunnel_acl_header(service, sid) + tunnel_acl_steps();
}

std::string tunnel_service_name(const std::string& tunnel_name) {
  return std::string(dns::detail::TUNNEL_SERVICE_PREFIX) + tunnel_name;
}

bool windows_service_running(const std::string& service_name) {
  // The service control manager answers at once and without privileges; a
  // PowerShell process would stall the interface thread that polls this.
  if (const auto state = win32::api().query_service(win32::widen(service_name))) return state->running;
  return ps_says(
      "(Get-Service -Name " + process::ps_quote(service_name) + " -ErrorAction SilentlyContinue).Status -eq 'Running'",
      "True");
}

bool windows_service_exists(const std::string& service_name) {
  if (const auto state = win32::api().query_service(win32::widen(service_name))) return state->exists;
  return ps_says(
      "if (Get-Service -Name " + process::ps_quote(service_name) + " -ErrorAction SilentlyContinue) { 'OUI' }", "OUI");
}

bool split_dns_rule_present(const std::string& tunnel_name) {
  const std::string rule = std::string(dns::detail::SPLIT_DNS_RULE_PREFIX) + tunnel_name;
  const auto r = dns::detail::powershell(
      "if (Get-DnsClientNrptRule -ErrorAction SilentlyContinue | Where-Object { "
      "$_.Comment -eq " +
          process::ps_quote(rule) + " }) { 'OUI' }",
      10);
  return r.code != 0 || r.out.find("OUI") != std::string::npos;
}

StepResult service_action(const std::string& action, const std::string& tunnel_name, int timeout_s) {
  const auto service = tunnel_service_name(tunnel_name);
  const Argv sc{"sc.exe", action, service};
  // Succeeds when start and stop rights on this very service were granted.
  if (process::run_command(sc, timeout_s).code == 0) return {true, ""};
  if (const auto reply = helper_ipc::call_helper({{"cmd", action + "_tunnel_service"}, {"name", tunnel_name}}, 1500))
    return {helper_ipc::reply_ok(*reply), helper_ipc::reply_message(*reply)};
  const auto r = process::run_privileged(sc, timeout_s);
  if (r.code == 0) return {true, ""};
  if (!r.err.empty()) return {false, mask_keys(r.err)};
  if (!r.out.empty()) return {false, r.out};
  return {false, "Échec de « sc " + action + " " + service + " » (code " + std::to_string(r.code) + ")"};
}

CommandResult install_tunnel_service(const std::string& conf_path, int timeout_s) {
  const Json request = {{"cmd", "install_tunnel"}, {"config_path", conf_path}, {"name", tunnel_name_of(conf_path)}};
  return helper_or_run(request, {platform_utils::wireguard_exe(), "/installtunnelservice", conf_path}, timeout_s);
}

CommandResult uninstall_tunnel_service(const std::string& tunnel_name, int timeout_s) {
  const Json request = {{"cmd", "uninstall_tunnel"}, {"name", tunnel_name}};
  return helper_or_run(request, {platform_utils::wireguard_exe(), "/uninstalltunnelservice", tunnel_name}, timeout_s);
}

std::vector<std::string> force_cleanup_windows(const Config& cfg) {
  const auto name = cfg.interface_name();
  if (tunnel_service_installed(name)) {
    uninstall_tunnel_service(name, 60);
    remember_installed_fingerprint(name, {});
  }
  remove_split_dns_rule(cfg);
  return dns::cleanup(name);
}

OpResult connect_windows(const Config& cfg) {
  if (!cfg.configured()) return {false, std::string(MSG_NOT_CONFIGURED)};
  const auto written = wireguard::write_client_config(cfg);
  if (!written.ok) return {false, std::string(MSG_WRITE_FAILED) + written.message};
  // The service keeps its own copy of the file from installation on; this
  // one only duplicates the private key, whichever way the start goes.
  struct DeleteWritten {
    fs::path path;
    ~DeleteWritten() { platform_utils::secure_delete(path); }
  } delete_written{fs::path(written.message)};

  const auto name = cfg.interface_name();
  if (is_connected(cfg)) return {true, std::string(MSG_ALREADY_UP)};

  const std::string fingerprint = file_fingerprint(delete_written.path);
  if (tunnel_service_installed(name) && (fingerprint.empty() || read_installed_fingerprint(name) != fingerprint)) {
    // Installed from another configuration (or one this program cannot
    // vouch for): the install ladder below puts the current one in place.
    uninstall_tunnel_service(name, 60);
    remember_installed_fingerprint(name, {});
  }

  if (tunnel_service_installed(name)) {
    const auto started = service_action("start", name, 45);
    if (!started.ok) return {false, "Impossible de démarrer le tunnel : " + started.error};
    if (wait_for_tunnel(cfg)) return {true, success_message(cfg)};
    return {false, "Le tunnel a démarré mais n'est pas monté"};
  }

  const auto installed = install_tunnel_service(written.message, 90);
  if (installed.code == 0) {
    remember_installed_fingerprint(name, fingerprint);
    reapply_tunnel_rights(name);
  }
  if (installed.code == 0 && wait_for_tunnel(cfg)) return {true, success_message(cfg)};
  force_cleanup_windows(cfg);
  remember_installed_fingerprint(name, {});
  if (!installed.err.empty()) return {false, mask_keys(installed.err)};
  return {false, "Échec de l'installation du tunnel (code " + std::to_string(installed.code) + ")"};
}

OpResult disconnect_windows(const Config& cfg) {
  const auto name = cfg.interface_name();
  const auto stopped = service_action("stop", name, 45);
  // Whatever the stop did: a rule or an entry left behind would break name
  // resolution outside the tunnel.
  remove_split_dns_rule(cfg);
  dns::cleanup(name);
  if (stopped.ok || !is_connected(cfg)) return {true, std::string(MSG_DOWN)};
  return {false, "Erreur lors de la déconnexion : " + stopped.error};
}

}  // namespace obrelin::wireguard::detail

namespace obrelin::wireguard {

void remember_tunnel_rights(const std::string& tunnel_name, const std::string& sid) {
  try {
    std::ofstream(detail::tunnel_rights_file(tunnel_name), std::ios::binary | std::ios::trunc) << sid;
  } catch (...) {
    // The grant stands; only its renewal after a new installation is lost.
  }
}

std::optional<std::string> tunnel_rights_sid(const std::string& tunnel_name) {
  try {
    std::ifstream in(detail::tunnel_rights_file(tunnel_name), std::ios::binary);
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    // Only what a SID is made of goes into the script.
    if (line.size() < 5 || line.rfind("S-1-", 0) != 0) return std::nullopt;
    for (char c : line)
      if (!(c == '-' || c == 'S' || (c >= '0' && c <= '9'))) return std::nullopt;
    return line;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace obrelin::wireguard
