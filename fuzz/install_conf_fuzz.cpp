// The root-run installer's reader: any bytes on its standard input are either
// refused or are a tunnel file holding nothing but sections and keys the
// client writes, so wg-quick has no command to run as root.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "install_conf/install_conf.h"

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool known_line(std::string_view line) {
  line = trim(line);
  if (line.empty() || line == "[Interface]" || line == "[Peer]") return true;
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  const std::string_view key = trim(line.substr(0, eq));
  for (std::string_view k : {"PrivateKey", "Address", "DNS", "MTU", "PublicKey", "PresharedKey", "AllowedIPs",
                             "Endpoint", "PersistentKeepalive"})
    if (key == k) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider fdp(data, size);
  const std::string name = fdp.ConsumeRandomLengthString(24);
  const std::string text = fdp.ConsumeRemainingBytesAsString();

  if (!obrelin::install_conf::interface_problem(name)) {
    // Becomes a file name in /etc/wireguard: never a path, never an option.
    if (name.empty() || name.size() > 15 || name.front() == '-' || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
      __builtin_trap();
  }
  if (obrelin::install_conf::conf_problem(text)) return 0;
  // wg-quick strips "#..." comments, splits at '=' and trims: whatever it
  // would see as a key must be one of ours.
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    for (char c : line)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '#' || c == '\\' || c == '$' || c == '`')
        __builtin_trap();
    if (!known_line(line)) __builtin_trap();
    start = end + 1;
  }
  return 0;
}
