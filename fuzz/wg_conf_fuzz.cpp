// A WireGuard .conf chosen by the user for import: any bytes give either a
// partial settings mapping or nothing. What is read back must also survive
// being written out again as a client file.

#include <cstdint>

#include "app/core/wireguard.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = obrelin::fuzz::write_scratch("import.conf", obrelin::fuzz::as_text(data, size));
  const auto wg = obrelin::wireguard::parse_conf_file(path);
  if (!wg) return 0;
  if (!wg->is_object()) __builtin_trap();
  if (!obrelin::wireguard::detail::unsafe_value(*wg)) (void)obrelin::wireguard::detail::build_client_config(*wg);
  return 0;
}
