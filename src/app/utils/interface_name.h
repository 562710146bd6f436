#pragma once
// The interface names both the client and its root-run tunnel-file installer
// accept: at most 15 bytes (the kernel's limit), letters without accents,
// digits and _ = + . -, and never a leading '-', which ip, wg and resolvconf
// would read as an option. Header-only, so the installer needs no core library.

#include <algorithm>
#include <string_view>

namespace obrelin::interface_name {

inline bool valid(std::string_view name) {
  const auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '=' ||
           c == '+' || c == '.' || c == '-';
  };
  return !name.empty() && name.size() <= 15 && name.front() != '-' && std::all_of(name.begin(), name.end(), allowed);
}

}  // namespace obrelin::interface_name
