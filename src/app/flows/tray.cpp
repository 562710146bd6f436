#include "app/flows/tray.h"

namespace obrelin::flows {

TrayView tray_view(bool connected) {
  if (connected) return {true, "Obrelin — Connecté", "●  Connecté", "Se déconnecter"};
  return {false, "Obrelin — Déconnecté", "●  Déconnecté", "Se connecter"};
}

std::optional<Balloon> tray_balloon(bool previous, bool connected, const std::string& server_endpoint) {
  if (previous == connected) return std::nullopt;
  if (connected) {
    std::string text = "Tunnel WireGuard actif";
    if (!server_endpoint.empty()) text += " → " + server_endpoint;
    return Balloon{"Obrelin — Connecté ✓", text, false, TRAY_BALLOON_MS};
  }
  return Balloon{"Obrelin — Déconnecté", "Le tunnel WireGuard a été désactivé.", true, TRAY_BALLOON_MS};
}

std::optional<Balloon> welcome_balloon(bool tray_shown, bool configured) {
  if (!tray_shown || configured) return std::nullopt;
  return Balloon{"Obrelin", "Bienvenue ! Ouvrez le panneau Administrateur pour configurer WireGuard.", false,
                 WELCOME_BALLOON_MS};
}

TrayToggle tray_toggle(bool label_says_connected, bool tunnel_up_now) {
  if (label_says_connected != tunnel_up_now) return TrayToggle::refresh_only;
  return tunnel_up_now ? TrayToggle::disconnect : TrayToggle::connect;
}

TrayEntries tray_entries(bool quitting, bool task_running) {
  if (quitting) return {false, false, false, false, false};
  return {true, !task_running, true, true, true};
}

}  // namespace obrelin::flows
