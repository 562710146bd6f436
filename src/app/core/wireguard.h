#pragma once
// Keys and the client configuration file, tunnel control, statistics and
// diagnostics of the one WireGuard tunnel. One namespace, several files.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/config.h"
#include "app/core/types.h"
#include "app/utils/ipnet.h"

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

// ---- keys and the client configuration file ----

// New X25519 key pair as (private, public), base64 of the raw 32 bytes; both
// empty if the crypto library fails.
std::pair<std::string, std::string> generate_keypair();
// 32 bytes from the system's secure random source, base64; empty on failure.
std::string generate_preshared_key();
// `use_preshared_key` when it is a boolean; otherwise (null, absent: settings
// older than the flag) whether a preshared key is stored.
bool uses_preshared_key(const Json& wg);

std::string build_client_config(const Config& cfg);
// <interface>.conf where the tunnel tools look for it. May throw
// std::filesystem::filesystem_error on Windows when the configuration folder cannot be
// created (the writers below catch it).
std::filesystem::path get_client_config_path(const Config& cfg);
// ok with the path, or a French error text. Never throws.
OpResult write_client_config(const Config& cfg);
// A partial `wg` mapping of what the file holds; nothing when it is
// unreadable, not UTF-8 or holds nothing usable.
std::optional<Json> parse_conf_file(const std::filesystem::path& path);
// ok with the destination, or the system's error text. Never throws.
OpResult export_conf_file(const Config& cfg, const std::filesystem::path& destination);
// The server's address inside the tunnel, empty when none can be derived.
std::string tunnel_gateway(std::string_view client_address, std::string_view allowed_ips = "");

// The interface name becomes a file name and a command argument: only
// [a-zA-Z0-9_=+.-]{1,15} is accepted. Nothing when usable, else a French text.
std::optional<std::string> interface_name_problem(std::string_view name);

namespace detail {
// Comma-separated networks; blanks trimmed, host bits cleared, invalid or
// empty items skipped.
std::vector<ipnet::IpNetwork> networks(std::string_view text);

// The same operations over a bare `wg` object.
std::string build_client_config(const Json& wg);
std::filesystem::path get_client_config_path(const Json& wg);
OpResult write_client_config(const Json& wg);
OpResult export_conf_file(const Json& wg, const std::filesystem::path& destination);
// The first value that would put a line break or another control character
// into the file, as a French text naming the field; nothing when all are safe.
std::optional<std::string> unsafe_value(const Json& wg);
}  // namespace detail

}  // namespace obrelin::wireguard
