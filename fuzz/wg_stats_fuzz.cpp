// Output of the tools and files the statistics read: /proc/net/dev, ping,
// `wg show ... latest-handshakes`, `ip route get`, Find-NetRoute,
// `wg show <if>` and a userspace tunnel's control socket.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "app/core/wireguard.h"
#include "fuzz_support.h"

namespace detail = obrelin::wireguard::detail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider fdp(data, size);
  const std::string iface = fdp.ConsumeRandomLengthString(20);
  const std::string text = fdp.ConsumeRemainingBytesAsString();

  (void)detail::parse_proc_net_dev(text, iface);
  (void)detail::parse_ping_time(text);
  (void)detail::newest_handshake(text);
  (void)detail::parse_route_via(text);
  (void)detail::parse_next_hop_lines(text);
  obrelin::wireguard::StatusInfo info;
  info.connected = true;
  detail::fill_peer_stats(info, text);
  // What the control socket answers is read back by the same readers; the
  // clock is any 32-bit second count, so ages stay in range.
  if (const auto shown = detail::show_text_from_uapi(text, "wg0", static_cast<std::int64_t>(size) << 20)) {
    detail::fill_peer_stats(info, *shown);
    (void)detail::handshake_age_from_show(*shown);
  }
  return 0;
}
