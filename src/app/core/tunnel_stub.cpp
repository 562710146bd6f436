// Stand-in until tunnel control lands; answers "nothing there".
#include "app/core/wireguard.h"

namespace obrelin::wireguard {
OpResult connect(const Config&) { return {false, "non disponible"}; }
OpResult disconnect(const Config&) { return {false, "non disponible"}; }
bool is_connected(const Config&) { return false; }
bool interface_exists(const Config&) { return false; }
std::vector<std::string> foreign_wg_interfaces(const Config&) { return {}; }
std::vector<std::string> force_cleanup(const Config&) { return {}; }
bool tunnel_service_installed(const std::string&) { return false; }
namespace detail {
std::string wg_show(const std::string&) { return {}; }
}
}  // namespace obrelin::wireguard
