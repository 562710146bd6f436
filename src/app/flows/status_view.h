#pragma once
// What the main window shows for a tunnel status: texts and the colour roles
// (theme token names) of the status block and the configuration summary.

#include <string>

#include "app/core/config.h"
#include "app/core/wireguard.h"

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
StatusView present_status(const wireguard::StatusInfo& info);

}  // namespace obrelin::flows
