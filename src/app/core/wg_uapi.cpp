// A userspace tunnel (wireguard-go) is read on its control socket, as `wg`
// itself reads it, instead of starting `wg`: scripts poll `obrelinctl status`
// every few seconds, and one process start was most of what it cost. The
// answer is turned into the lines of `wg show` that the status readers know,
// worded as `wg` words them.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include "app/core/dns.h"
#include "app/core/wireguard.h"
#include "app/utils/base64.h"
#include "app/utils/platform_utils.h"
#include "app/utils/text.h"

namespace obrelin::wireguard::detail {
namespace {

std::optional<std::uint64_t> to_u64(std::string_view s) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// 64 hex digits → the base64 text `wg` shows for a key.
std::optional<std::string> key_from_hex(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  std::vector<std::uint8_t> raw;
  raw.reserve(32);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    std::uint8_t byte = 0;
    const auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, byte, 16);
    if (ec != std::errc() || end != hex.data() + i + 2) return std::nullopt;
    raw.push_back(byte);
  }
  return base64::encode(std::span<const std::uint8_t>(raw));
}

struct Peer {
  std::string key;
  std::string endpoint;
  std::vector<std::string> allowed;
  std::uint64_t handshake_sec = 0;
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;
  std::uint64_t keepalive = 0;
};

void append_unit(std::string& out, std::uint64_t n, const char* unit) {
  if (n == 0) return;
  if (!out.empty()) out += ", ";
  out += std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
}

}  // namespace

std::string wg_bytes_text(std::uint64_t b) {
  constexpr std::uint64_t K = 1024;
  char buf[64];
  if (b < K) return std::to_string(b) + " B";
  if (b < K * K)
    std::snprintf(buf, sizeof buf, "%.2f KiB", static_cast<double>(b) / K);
  else if (b < K * K * K)
    std::snprintf(buf, sizeof buf, "%.2f MiB", static_cast<double>(b) / (K * K));
  else if (b < K * K * K * K)
    std::snprintf(buf, sizeof buf, "%.2f GiB", static_cast<double>(b) / (K * K * K));
  else
    std::snprintf(buf, sizeof buf, "%.2f TiB", static_cast<double>(b) / (K * K * K * K));
  return buf;
}

std::string wg_duration_text(std::uint64_t left) {
  constexpr std::uint64_t DAY = 24 * 60 * 60, YEAR = 365 * DAY;
  std::string out;
  append_unit(out, left / YEAR, "year");
  left %= YEAR;
  append_unit(out, left / DAY, "day");
  left %= DAY;
  append_unit(out, left / 3600, "hour");
  left %= 3600;
  append_unit(out, left / 60, "minute");
  append_unit(out, left % 60, "second");
  return out;
}

std::string wg_ago_text(std::int64_t then, std::int64_t now) {
  if (now == then) return "Now";
  if (now < then) return "(System clock wound backward; connection problems may ensue.)";
  // In unsigned arithmetic, so that no pair of times can overflow.
  return wg_duration_text(static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(then)) + " ago";
}

std::optional<std::string> show_text_from_uapi(std::string_view reply, const std::string& iface, std::int64_t now) {
  std::optional<std::uint64_t> port;
  std::vector<Peer> peers;
  bool ended = false;
  for (const auto line : text::lines(reply)) {
    if (line.empty()) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const auto key = line.substr(0, eq);
    const auto value = line.substr(eq + 1);
    if (key == "errno") {
      if (value != "0") return std::nullopt;
      ended = true;
      break;
    }
    if (key == "public_key") {
      const auto b64 = key_from_hex(value);
      if (!b64) return std::nullopt;
      peers.push_back({*b64, {}, {}, 0, 0, 0, 0});
      continue;
    }
    if (key == "listen_port") {
      port = to_u64(value);
      continue;
    }
    if (peers.empty()) continue;  // the interface's other settings are not shown
    Peer& p = peers.back();
    if (key == "endpoint") {
      p.endpoint = std::string(value);
    } else if (key == "allowed_ip") {
      p.allowed.emplace_back(value);
    } else if (key == "last_handshake_time_sec" || key == "rx_bytes" || key == "tx_bytes" ||
               key == "persistent_keepalive_interval") {
      const auto n = to_u64(value);
      if (!n) return std::nullopt;
      if (key == "last_handshake_time_sec") p.handshake_sec = *n;
      if (key == "rx_bytes") p.rx = *n;
      if (key == "tx_bytes") p.tx = *n;
      if (key == "persistent_keepalive_interval") p.keepalive = *n;
    }
  }
  // Without its closing errno line the answer was cut short.
  if (!ended) return std::nullopt;

  std::string out = "interface: " + iface + "\n";
  if (port && *port != 0) out += "  listening port: " + std::to_string(*port) + "\n";
  for (const Peer& p : peers) {
    out += "\npeer: " + p.key + "\n";
    if (!p.endpoint.empty()) out += "  endpoint: " + p.endpoint + "\n";
    std::string ips;
    for (const auto& ip : p.allowed) ips += (ips.empty() ? "" : ", ") + ip;
    out += "  allowed ips: " + (ips.empty() ? std::string("(none)") : ips) + "\n";
    if (p.handshake_sec != 0) {
      // A stamp past the clock (or past any signed time) reads as the clock gone back.
      const bool ahead = p.handshake_sec > static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0));
      out += "  latest handshake: " +
             (ahead ? wg_ago_text(1, 0) : wg_ago_text(static_cast<std::int64_t>(p.handshake_sec), now)) + "\n";
    }
    if (p.rx != 0 || p.tx != 0)
      out += "  transfer: " + wg_bytes_text(p.rx) + " received, " + wg_bytes_text(p.tx) + " sent\n";
    if (p.keepalive != 0) out += "  persistent keepalive: every " + wg_duration_text(p.keepalive) + "\n";
  }
  return out;
}

std::optional<std::string> uapi_show(const std::string& iface, std::int64_t now) {
#ifdef _WIN32
  (void)iface;
  (void)now;
  return std::nullopt;
#else
  // Only root may open the socket; anyone else goes through `wg` and its rules.
  if (::geteuid() != 0 || interface_name_problem(iface)) return std::nullopt;
  const std::string path = platform_utils::sys_path(dns::detail::WG_SOCKET_DIR).string() + "/" + iface + ".sock";
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != 0) return std::nullopt;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return std::nullopt;
  path.copy(addr.sun_path, path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // A tunnel process that hangs must not hold the caller: one second for all.
  const timeval limit{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::string reply;
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  constexpr std::string_view REQUEST = "get=1\n\n";
  ok = ok && ::send(fd, REQUEST.data(), REQUEST.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(REQUEST.size());
  constexpr std::size_t CAP = 1 << 20;
  while (ok && reply.size() < CAP && reply.find("\n\n") == std::string::npos) {
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return show_text_from_uapi(reply, iface, now);
#endif
}

}  // namespace obrelin::wireguard::detail
