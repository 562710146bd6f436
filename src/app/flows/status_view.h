#pragma once
// What the main window shows for a tunnel status: texts and the colour roles
// (theme token names) of the status block and the configuration summary.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/core/config.h"
#include "app/core/wireguard.h"
#include "app/flows/access.h"

namespace obrelin::flows {

struct SummaryView {
  std::string server;  // "{endpoint}:{port}" or "—"
  std::string iface;
  std::string addr;
  bool operator==(const SummaryView&) const = default;
};
SummaryView present_summary(const Config& cfg);

struct StatusView {
  bool connected = false;
  std::string badge_text;
  std::string badge_role;  // OK_TEXT / FAIL_TEXT
  std::string button_text;
  std::string button_role;        // OK_SOLID / FAIL_SOLID
  std::string button_hover_role;  // OK_HOVER / FAIL_SOLID
  std::string rx_tx;
  std::string handshake;
  std::string duration_role;  // OK_TEXT / TEXT_FAINT
  bool operator==(const StatusView&) const = default;
};
// `handshake_age`: seconds since the newest handshake, -1 when none ever
// completed (the handshake row then reads "jamais"), empty when unknown.
StatusView present_status(const wireguard::StatusInfo& info, std::optional<long long> handshake_age = std::nullopt);

// The one state the user sees, in the status row, the window's icon and the
// tray alike: a task under way, a tunnel up that no handshake has confirmed
// yet, and access closed or expired each read as such, never as "Connecté".
enum class TaskKind { none, connecting, disconnecting };
enum class StateIcon { connected, disconnected, connecting };

struct StateInput {
  bool tunnel_up = false;
  TaskKind task = TaskKind::none;
  std::optional<long long> handshake_age;  // as above
  AccessKind access = AccessKind::tunnel_down;
};

struct StateView {
  std::string badge_text;  // "● Connecté"
  std::string badge_role;  // OK_TEXT / WARN_TEXT / FAIL_TEXT
  StateIcon icon = StateIcon::disconnected;
  std::string button_text;
  std::string button_role;
  std::string button_hover_role;
  bool button_enabled = true;
  std::string duration_role;
  std::string tray_tooltip;  // "Obrelin — Connecté"
  std::string tray_status;   // "●  Connecté"
  bool operator==(const StateView&) const = default;
};
StateView present_state(const StateInput& in);

// Every colour role present_state gives, each once: a sheet written at start
// holds a rule for each, and a state change only selects one.
struct StateRoles {
  std::vector<std::string> badge;
  std::vector<std::pair<std::string, std::string>> button;  // resting, hovered
  std::vector<std::string> duration;
};
const StateRoles& state_roles();

// No handshake has ever completed on a tunnel that is up: nothing came back
// from the server, whatever a ping outside the tunnel says.
inline bool handshake_never(const std::optional<long long>& age) { return age && *age < 0; }

}  // namespace obrelin::flows
