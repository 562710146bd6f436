#include "app/flows/status_view.h"

namespace obrelin::flows {

SummaryView present_summary(const Config& cfg) {
  SummaryView v;
  const std::string endpoint = cfg.wg_str("server_endpoint");
  v.server =
      endpoint.empty() ? "—" : endpoint + ":" + std::to_string(cfg.wg_int("server_port", wireguard::DEFAULT_WG_PORT));
  v.iface = cfg.interface_name();
  v.addr = cfg.wg_str("client_address", "—");
  if (v.addr.empty()) v.addr = "—";
  return v;
}

StatusView present_status(const wireguard::StatusInfo& info) {
  StatusView v;
  v.connected = info.connected;
  if (info.connected) {
    v.badge_text = "● Connecté";
    v.badge_role = "OK_TEXT";
    v.button_text = "Se déconnecter";
    v.button_role = "FAIL_SOLID";
    v.button_hover_role = "FAIL_SOLID";
    v.rx_tx = "↓ " + info.rx_bytes + "  ↑ " + info.tx_bytes;
    v.handshake = info.last_handshake;
    v.duration_role = "OK_TEXT";
  } else {
    v.badge_text = "● Déconnecté";
    v.badge_role = "FAIL_TEXT";
    v.button_text = "Se connecter";
    v.button_role = "OK_SOLID";
    v.button_hover_role = "OK_HOVER";
    v.rx_tx = "—";
    v.handshake = "—";
    v.duration_role = "TEXT_FAINT";
  }
  return v;
}

}  // namespace obrelin::flows
