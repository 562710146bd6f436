// Datagrams that come back to the handshake probe: whatever arrives, of any
// length, is tried against the initiation without reading out of bounds.

#include <cstdint>
#include <optional>

#include "app/core/wg_handshake.h"
#include "fuzz_support.h"

namespace wh = obrelin::wg_handshake::detail;

namespace {

wh::Key filled(std::uint8_t seed) {
  wh::Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i * 7);
  return k;
}

const wh::Initiation& initiation() {
  static const wh::Initiation init = [] {
    const auto server_public = wh::public_key_of(filled(3));
    if (!server_public) __builtin_trap();
    const auto built = wh::Initiation::build(filled(1), *server_public, filled(2), 0x01020304, wh::Timestamp{});
    if (!built) __builtin_trap();
    return *built;
  }();
  return init;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const wh::ByteView datagram(data, size);
  // Random bytes never authenticate: the tag and the MAC would both have to match.
  if (initiation().consume_response(datagram, wh::ZERO_PSK)) __builtin_trap();
  (void)initiation().consume_response(datagram, filled(9));
  return 0;
}
