// Datagrams that come back to the handshake probe: whatever arrives, of any
// length, is tried against the initiation without reading out of bounds. Half
// the inputs start from the server's genuine response with some bytes flipped,
// so the decryption path is exercised too: it must accept the response only
// while its key and sealed part are untouched.

#include <algorithm>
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

const wh::Key kServerStatic = filled(3);
const wh::Key kServerEphemeral = filled(5);

const wh::Initiation& initiation() {
  static const wh::Initiation init = [] {
    const auto server_public = wh::public_key_of(kServerStatic);
    if (!server_public) __builtin_trap();
    const auto built = wh::Initiation::build(filled(1), *server_public, filled(2), 0x01020304, wh::Timestamp{});
    if (!built) __builtin_trap();
    return *built;
  }();
  return init;
}

// The responder's side of the exchange, with no preshared key.
const std::array<std::uint8_t, wh::RESPONSE_LEN>& genuine_response() {
  static const auto packet = [] {
    const auto& init = initiation();
    std::array<std::uint8_t, wh::RESPONSE_LEN> p{};
    const auto e_r = wh::public_key_of(kServerEphemeral);
    const auto e_i = wh::public_key_of(init.ephemeral_private);
    if (!e_r || !e_i) __builtin_trap();
    wh::Key c = wh::kdf(init.chaining_key, *e_r, 1)[0];
    wh::Key h = wh::hash({init.hash, *e_r});
    const auto ee = wh::dh(kServerEphemeral, *e_i);
    const auto se = wh::dh(kServerEphemeral, init.static_public);
    if (!ee || !se) __builtin_trap();
    c = wh::kdf(c, *ee, 1)[0];
    c = wh::kdf(c, *se, 1)[0];
    const auto ctk = wh::kdf(c, wh::ZERO_PSK, 3);
    h = wh::hash({h, ctk[1]});
    const auto sealed = wh::aead_encrypt(ctk[2], 0, {}, h);
    if (!sealed || sealed->size() != 16) __builtin_trap();
    p[0] = static_cast<std::uint8_t>(wh::MSG_RESPONSE);
    std::copy(e_r->begin(), e_r->end(), p.begin() + 12);
    std::copy(sealed->begin(), sealed->end(), p.begin() + 44);
    return p;
  }();
  return packet;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& init = initiation();
  if (size > 0 && (data[0] & 1)) {
    auto packet = genuine_response();
    bool touched = false;
    for (std::size_t i = 1; i < size && i - 1 < packet.size(); ++i) {
      packet[i - 1] ^= data[i];
      if (data[i] != 0 && i - 1 >= 12 && i - 1 < 60) touched = true;
    }
    const bool accepted = init.consume_response(packet, wh::ZERO_PSK);
    if (accepted == touched) __builtin_trap();
    if (init.consume_response(packet, filled(9))) __builtin_trap();
    return 0;
  }
  const wh::ByteView datagram(data, size);
  // Random bytes never authenticate: the tag and the MAC would both have to match.
  if (init.consume_response(datagram, wh::ZERO_PSK)) __builtin_trap();
  (void)init.consume_response(datagram, filled(9));
  return 0;
}
