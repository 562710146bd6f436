#pragma once
// Keys and the client configuration file, tunnel control, statistics and
// diagnostics of the one WireGuard tunnel. One namespace, several files.

#include <string>
#include <vector>

#include "app/core/config.h"
#include "app/core/types.h"

namespace obrelin::wireguard {

// ---- tunnel control ----
OpResult connect(const Config& cfg);
OpResult disconnect(const Config& cfg);
bool is_connected(const Config& cfg);
bool interface_exists(const Config& cfg);
std::vector<std::string> foreign_wg_interfaces(const Config& cfg);
std::vector<std::string> force_cleanup(const Config& cfg);
bool tunnel_service_installed(const std::string& tunnel_name);

namespace detail {
std::string wg_show(const std::string& interface_name);
}  // namespace detail

}  // namespace obrelin::wireguard
