// The split-DNS entry points read their three settings from the store; the
// work itself is done on plain values so it can run without one.

#include "app/core/config.h"
#include "app/core/dns.h"

namespace obrelin::dns {

OpResult setup_split_dns(const Config& cfg) {
  return detail::setup_split_dns(cfg.wg_str("split_dns_server"), cfg.wg_list("split_dns_domains"),
                                 cfg.interface_name());
}

std::optional<OpResult> foresee_split_dns(const Config& cfg) {
  return detail::foresee_split_dns(cfg.wg_str("split_dns_server"), cfg.wg_list("split_dns_domains"));
}

OpResult cleanup_split_dns(const Config& cfg) { return detail::cleanup_split_dns(cfg.interface_name()); }

}  // namespace obrelin::dns
