#pragma once
// The privileged helper service's request handling, apart from the service
// and pipe machinery so it can be tested as it is. The pipe is open to every
// interactive user of the machine, so every request is checked against what
// the machine's administrator set up, never taken on the caller's word:
//   - tunnel requests name only the product's own tunnel, and a configuration
//     file only from the caller's own configuration folder;
//   - split-DNS requests name only the product's own rule, with an address and
//     domain names that parse as such;
//   - an update comes only from the server the administrator configured, and
//     is installed only when its signature verifies against the key built
//     into the helper.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/utils/helper_ipc.h"

namespace obrelin::helper {

// What the machine's administrator set (helper.json in the service's
// protected data folder); absent values keep the defaults.
struct Settings {
  std::string tunnel_name = "obn0";
  std::string update_server;  // API base, e.g. "http://10.8.0.1:8000"; empty: updates refused
};

// Reads helper.json; a missing or unreadable file gives the defaults.
Settings load_settings(const std::filesystem::path& file);

// Who is asking, as the pipe's client token tells it.
struct Caller {
  std::filesystem::path config_dir;  // the caller's own %APPDATA%\Obrelin
};

// The update installer, given the administrator's server. Returns the reply
// message; throws to refuse with its text.
using UpdateFn = std::function<std::string(const std::string& server)>;

struct Context {
  Settings settings;
  Caller caller;
  UpdateFn update;
};

// One request object in, one reply object ({"ok", "message"}) out. Never
// throws.
Json handle_request(const Json& request, const Context& ctx);

// The security descriptor of the pipe, in SDDL: the service (SYSTEM) and
// administrators have full control; interactive users may read and write but
// not create pipe instances, so no user can serve the pipe's name; no one
// from the network.
inline constexpr const wchar_t* PIPE_SDDL = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x0012018b;;;IU)";

namespace detail {
bool valid_tunnel_name(const std::string& name);
bool valid_domain(const std::string& domain);
bool valid_ip(const std::string& address);
// The configuration file may be only <config_dir>\<tunnel>.conf, a regular
// file reached without links.
bool allowed_config_path(const std::filesystem::path& path, const std::filesystem::path& config_dir,
                         const std::string& tunnel_name);
}  // namespace detail

}  // namespace obrelin::helper
