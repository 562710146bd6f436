#pragma once
// IPv4 and IPv6 addresses and networks: parsing in the textual forms that
// WireGuard settings use, masking, containment and stepping through hosts.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace obrelin::ipnet {

struct IpAddress {
  int version = 4;                       // 4 or 6
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first 4 bytes

  int width() const { return version == 4 ? 32 : 128; }
  std::size_t size() const { return version == 4 ? 4 : 16; }
  std::string to_string() const;
  // The next address, or nothing past the last address of the family.
  std::optional<IpAddress> next() const;

  bool operator==(const IpAddress&) const = default;
  // Orders IPv4 before IPv6, then numerically.
  auto operator<=>(const IpAddress&) const = default;
};

struct IpNetwork {
  IpAddress address;  // the network address: host bits are always clear
  int prefix = 0;

  int version() const { return address.version; }
  int width() const { return address.width(); }
  bool contains(const IpAddress& a) const;
  IpAddress last() const;  // the broadcast address for IPv4
  std::string to_string() const;
  bool operator==(const IpNetwork&) const = default;
};

// An interface address: an address with the prefix length of its network
// ("10.8.0.2/24"; without a prefix, a single host).
struct IpInterface {
  IpAddress address;
  int prefix = 0;
  IpNetwork network() const;
  bool operator==(const IpInterface&) const = default;
};

// Dotted-quad IPv4 (no leading zeros) or IPv6 without zone; no blanks.
std::optional<IpAddress> parse_address(std::string_view text);

// "address/prefix" or a bare address (a single host). With `strict`, an
// address with host bits set is refused; otherwise they are cleared
// ("10.8.0.7/24" reads as 10.8.0.0/24).
std::optional<IpNetwork> parse_network(std::string_view text, bool strict = false);

std::optional<IpInterface> parse_interface(std::string_view text);

// Clears the host bits beyond `prefix`.
IpAddress mask(const IpAddress& a, int prefix);

// Splits at commas, trims each item, skips empty items and items that are not
// networks; host bits are allowed and cleared.
std::vector<IpNetwork> parse_network_list(std::string_view text);

}  // namespace obrelin::ipnet
