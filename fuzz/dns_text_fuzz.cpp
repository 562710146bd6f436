// Text the DNS code reads from the system: resolv.conf, `resolvectl dns`,
// `ipconfig /all` and the resolvconf interface order.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "app/core/dns.h"
#include "app/core/wireguard.h"
#include "fuzz_support.h"

namespace detail = obrelin::dns::detail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider fdp(data, size);
  const std::string iface = fdp.ConsumeRandomLengthString(20);
  const std::string text = fdp.ConsumeRemainingBytesAsString();

  (void)detail::rc_iface_from_order(text, iface);
  for (const auto& ns : detail::resolv_conf_nameservers(text)) {
    (void)obrelin::wireguard::detail::resolver_matches(ns, iface);
  }
  (void)detail::parse_resolvectl_dns(text);
  (void)detail::parse_ipconfig_dns(text);
  (void)obrelin::wireguard::detail::resolver_matches(text, iface);
  return 0;
}
