#pragma once
// What the panel's test and privilege pages show, without any widget: the
// diagnosis report and its verdict, the name-resolution and repair texts, the
// privilege reports of both systems and the PowerShell script that grants a
// standard user the right to run the tunnel. The pages paint these records.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/config.h"
#include "app/core/dns.h"
#include "app/core/wireguard.h"
#include "app/utils/process.h"

namespace obrelin::admin_reports {

// A text and the state ("ok", "warn", "fail", "skip", "idle") that colours it.
struct View {
  std::string text;
  std::string state;
  bool operator==(const View&) const = default;
};

// ---- connection diagnosis ----

// The colours the report is written with: the state table's text colours,
// ordinary text and muted text.
struct ReportColors {
  std::string ok, warn, fail, skip;
  std::string text, muted;
};

std::string html_escape(std::string_view text);
// "✅" "⚠️" "❌" "⏭️" by step state; "•" for any other.
std::string step_bullet(std::string_view state);

// The rich text of a finished diagnosis: the verdict, then one table row per
// step. "Complete" is said only when the chain ran to its last stage; an
// empty list reads as an interrupted diagnosis.
std::string format_diagnostic(const std::vector<wireguard::DiagnosticStep>& steps, const ReportColors& colors);
// "fail" when a step failed (or nothing came back), else "warn" when a step
// is "warn" or "skip", else "ok".
std::string diagnostic_state(const std::vector<wireguard::DiagnosticStep>& steps);
// The report and its state for a worker's answer (nullopt: it gave none).
View diagnostic_view(const std::optional<std::vector<wireguard::DiagnosticStep>>& steps, const ReportColors& colors);

// ---- name resolution ----

// The analysis report as plain text (nullopt: the worker gave nothing).
View dns_analysis_view(const std::optional<wireguard::DnsLeakReport>& report);

struct RepairOutcome {
  std::vector<std::string> actions;
  bool resolution_ok = false;
  bool tunnel_up = false;  // the tunnel was up: nothing was touched
  bool operator==(const RepairOutcome&) const = default;
};
// Removes what a badly stopped tunnel left behind, never a running tunnel,
// then tests resolution. Blocking, may prompt: run it on a worker.
RepairOutcome repair_dns(const Config& cfg);
View dns_repair_view(const std::optional<RepairOutcome>& outcome);

// Asked before a repair while the tunnel is up.
inline constexpr std::string_view REPAIR_TUNNEL_UP_TITLE = "Tunnel actif";
inline constexpr std::string_view REPAIR_TUNNEL_UP_QUESTION =
    "Le tunnel est actif. La réparation du DNS commence par le déconnecter, comme le bouton « Se déconnecter » "
    "de la fenêtre principale.\n\nDéconnecter le tunnel puis réparer le DNS ?";
// Shown when that disconnection failed.
View disconnect_failed_view(const std::string& message);

View resolve_view(const std::string& name, const std::optional<dns::ResolveResult>& result);

// ---- privileges ----

struct Lines {
  std::vector<std::string> lines;
  std::string state;
  bool operator==(const Lines&) const = default;
};

std::string privileges_tab_title(bool windows);
Lines windows_privilege_lines(bool elevated, bool wg_present, const std::string& wg_path, bool split_dns_active);
Lines linux_privilege_lines(const std::vector<process::PrivilegeEntry>& report);
// Split DNS needs an NRPT rule, hence administrator rights, at each change:
// a server and at least one domain are stored.
bool split_dns_configured(const Json& wg);

inline constexpr std::string_view OPERATORS_GROUP_SID = "S-1-5-32-556";

// The user's security identifier from a command's output: the first line that
// is one ("S-1-" and numbers), nullopt when none is.
std::optional<std::string> parse_sid(std::string_view output);
// Prints the security identifier of the account that runs it.
inline constexpr std::string_view CURRENT_SID_PS =
    "[System.Security.Principal.WindowsIdentity]::GetCurrent().User.Value";

// The whole grant: those rights on the tunnel service (when it is installed;
// otherwise they are set when it is), WireGuard's limited-operator mode and
// the Network Configuration Operators group, for `sid`.
std::string grant_script(const std::string& tunnel_service, const std::string& sid);
// What the grant shows for the elevated run's result.
View grant_result_view(const CommandResult& result);

}  // namespace obrelin::admin_reports
