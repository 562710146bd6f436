#pragma once
// Pieces of tunnel control shared between its files; not for other modules.

#include <string>

#include "app/utils/process.h"

namespace obrelin::wireguard::detail {

// "WireGuardTunnel$" + the tunnel name: the service wireguard.exe creates.
std::string tunnel_service_name(const std::string& tunnel_name);
// Get-Service through unprivileged PowerShell, errors silenced.
bool windows_service_running(const std::string& service_name);
bool windows_service_exists(const std::string& service_name);

}  // namespace obrelin::wireguard::detail
