#pragma once
// The client's picture of the server's access decision while the tunnel is
// up, and every decision taken on it, as plain data and functions: the
// window keeps one AccessState, feeds it the server's answers and shows what
// these functions say. Nothing here blocks, prompts or touches a widget.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/core/vpn_session.h"
#include "app/flows/journal.h"

namespace obrelin::flows {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// An open access is asked again once its last confirmation is this old.
inline constexpr std::chrono::seconds ACCESS_RECHECK{60};
// Silent probes in a row after which an open access counts as closed.
inline constexpr int ACCESS_UNKNOWN_BEFORE_CLOSE = 3;
// Delay of the one repeated probe after a silent server.
inline constexpr int PROBE_RETRY_MS = 3000;

struct AccessState {
  bool open = false;
  std::optional<TimePoint> until;      // announced end; empty: no known end
  std::optional<TimePoint> probed_at;  // last server answer or accepted code
  int denials = 0;                     // silent probes in a row while open
  std::string message;                 // last success message journalled
  std::optional<bool> enrolled;        // unknown until the server has spoken
  bool probe_prompt = false;           // the probe in flight or pending should prompt
  bool probe_retried = false;          // the one delayed repeat has been used
  bool operator==(const AccessState&) const = default;
};

// The tunnel went down: nothing of the old picture holds any more.
void reset_access(AccessState& s);

// Open, and either no end is known or it is still ahead.
bool access_valid(const AccessState& s, TimePoint now);
// Never confirmed, or confirmed ACCESS_RECHECK ago or more.
bool access_stale(const AccessState& s, TimePoint now);
// The code entry is offered exactly while the tunnel is up and access is not valid.
bool access_code_needed(bool tunnel_up, const AccessState& s, TimePoint now);

// Time left until `end`, to the nearest minute: "1 h 05 min", "12 min",
// "40 s" (never below "0 s").
std::string remaining_text(TimePoint end, TimePoint now);
// The end in local time: "%H:%M" on today's date, else "%d/%m à %H:%M".
std::string when_text(TimePoint end, TimePoint now);

enum class AccessKind { tunnel_down, open, open_until, expired, not_enrolled, unknown, quarantine };
AccessKind access_kind(bool tunnel_up, const AccessState& s, TimePoint now);
// What the "Accès distant" row shows.
std::string access_state_text(bool tunnel_up, const AccessState& s, TimePoint now);
// The stable machine name of a kind ("open", "quarantine", ...).
std::string access_kind_name(AccessKind kind);

// A probe is asked for. Merges the wish to prompt into the state; true when
// a new request must start (none is in flight: one in flight honours the wish).
bool request_probe(AccessState& s, bool prompt_if_closed, bool probe_in_flight);

enum class ProbeFollowUp {
  none,
  retry_later,  // run the one repeat PROBE_RETRY_MS later, with a prompt
  open_dialog,  // open the code dialog
};
struct ProbeOutcome {
  ProbeFollowUp follow_up = ProbeFollowUp::none;
  std::vector<JournalLine> journal;
};
// The server's answer to a status probe; nothing when the request gave no
// result at all (counted as a silent server).
ProbeOutcome apply_probe_reply(AccessState& s, const std::optional<vpn_session::AuthResult>& reply, TimePoint now);

// The delayed repeat is due. False (and the prompt wish dropped) when it no
// longer makes sense; true: probe with a prompt.
bool retry_probe_due(AccessState& s, bool quitting, bool tunnel_up);

struct CodeDialogResult {
  bool accepted = false;
  std::string message;
  std::optional<TimePoint> until;
};
// The code dialog closed. Returns what to journal; an accepted code also
// calls for the announcement and the traffic verification.
std::vector<JournalLine> apply_code_dialog_result(AccessState& s, const CodeDialogResult& r, TimePoint now);

// The body of the "Accès ouvert" box.
std::string announcement_text(const std::optional<TimePoint>& end, TimePoint now);

// What the traffic verification journals: nothing without a target; an
// empty answer counts as unreachable.
std::optional<JournalLine> reach_reply_line(const std::string& split_dns_server, const std::optional<bool>& reachable);

// Local time formatting with strftime patterns, shared by the texts above.
std::string format_local(TimePoint t, const char* pattern);

}  // namespace obrelin::flows
