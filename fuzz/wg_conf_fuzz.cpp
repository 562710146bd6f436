// A WireGuard .conf chosen by the user for import: any bytes give either a
// partial settings mapping or nothing. What is read back must also survive
// being written out again as a client file, and that file may hold nothing
// but the sections and keys the client writes (wg-quick runs others as root).

#include <cstdint>
#include <string_view>

#include "app/core/wireguard.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = obrelin::fuzz::write_scratch("import.conf", obrelin::fuzz::as_text(data, size));
  const auto wg = obrelin::wireguard::parse_conf_file(path);
  if (!wg) return 0;
  if (!wg->is_object()) __builtin_trap();
  if (obrelin::wireguard::detail::unsafe_value(*wg)) return 0;
  const std::string text = obrelin::wireguard::detail::build_client_config(*wg);
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) __builtin_trap();  // every line ends with one
    const std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (line.empty() || line == "[Interface]" || line == "[Peer]") continue;
    bool known = false;
    for (std::string_view k : {"PrivateKey", "Address", "DNS", "MTU", "PublicKey", "PresharedKey", "AllowedIPs",
                               "Endpoint", "PersistentKeepalive"})
      known = known || line.starts_with(std::string(k) + " = ");
    if (!known) __builtin_trap();
    for (char c : line)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) __builtin_trap();
  }
  return 0;
}
