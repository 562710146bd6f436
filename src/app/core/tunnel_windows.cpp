// Tunnel control on Windows: the tunnel service that wireguard.exe creates,
// installed once and then only started and stopped.
#include "app/core/dns.h"
#include "app/core/tunnel_internal.h"
#include "app/core/wireguard.h"
#include "app/utils/process.h"

namespace obrelin::wireguard::detail {

std::string tunnel_service_name(const std::string& tunnel_name) {
  return std::string(dns::detail::TUNNEL_SERVICE_PREFIX) + tunnel_name;
}

bool windows_service_running(const std::string& service_name) {
  const std::string script =
      "(Get-Service -Name " + process::ps_quote(service_name) + " -ErrorAction SilentlyContinue).Status -eq 'Running'";
  const auto r = dns::detail::powershell(script, 10);
  return r.code == 0 && r.out.find("True") != std::string::npos;
}

bool windows_service_exists(const std::string& service_name) {
  const std::string script =
      "if (Get-Service -Name " + process::ps_quote(service_name) + " -ErrorAction SilentlyContinue) { 'OUI' }";
  const auto r = dns::detail::powershell(script, 10);
  return r.code == 0 && r.out.find("OUI") != std::string::npos;
}

}  // namespace obrelin::wireguard::detail
