// Addresses and networks typed in the settings or read from a .conf:
// parsing, printing back and the arithmetic built on them.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "app/core/wireguard.h"
#include "app/utils/ipnet.h"
#include "fuzz_support.h"

namespace ipnet = obrelin::ipnet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider fdp(data, size);
  const std::string first = fdp.ConsumeRandomLengthString(128);
  const std::string second = fdp.ConsumeRemainingBytesAsString();

  if (const auto a = ipnet::parse_address(first)) {
    // An address prints in a form that reads back as itself.
    const auto back = ipnet::parse_address(a->to_string());
    if (!back || *back != *a) __builtin_trap();
    (void)a->next();
    for (int prefix : {0, 1, a->width() / 2, a->width() - 1, a->width()}) (void)ipnet::mask(*a, prefix);
  }
  for (bool strict : {false, true}) {
    if (const auto n = ipnet::parse_network(first, strict)) {
      const auto back = ipnet::parse_network(n->to_string(), true);
      if (!back || *back != *n) __builtin_trap();
      if (!n->contains(n->address) || !n->contains(n->last())) __builtin_trap();
    }
  }
  if (const auto i = ipnet::parse_interface(first)) (void)i->network();

  const auto list = ipnet::parse_network_list(second);
  if (const auto a = ipnet::parse_address(first)) {
    for (const auto& n : list) (void)n.contains(*a);
  }
  (void)obrelin::wireguard::detail::networks(second);
  (void)obrelin::wireguard::tunnel_gateway(first, second);
  return 0;
}
