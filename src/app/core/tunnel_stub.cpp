// Stand-in for the rest of tunnel control until it lands; answers "nothing there".
#include "app/core/wireguard.h"

namespace obrelin::wireguard {
OpResult connect(const Config&) { return {false, "non disponible"}; }
OpResult disconnect(const Config&) { return {false, "non disponible"}; }
std::vector<std::string> foreign_wg_interfaces(const Config&) { return {}; }
std::vector<std::string> force_cleanup(const Config&) { return {}; }
bool tunnel_service_installed(const std::string&) { return false; }
}  // namespace obrelin::wireguard
