// config.json as found on disk: any bytes must load (falling back to the
// defaults) and every typed reader must then answer without failing. The
// read-only load writes nothing, so a run costs no fsync.

#include <cstdint>

#include "app/core/config.h"
#include "app/core/wireguard.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = obrelin::fuzz::write_scratch("config.json", obrelin::fuzz::as_text(data, size));
  obrelin::Config cfg(path, obrelin::Config::ReadOnly{});

  (void)cfg.interface_name();
  (void)cfg.wg_str("server_endpoint");
  (void)cfg.wg_int("server_port", 51820);
  (void)cfg.wg_bool("split_dns", false);
  (void)cfg.wg_opt_bool("use_preshared_key");
  (void)cfg.wg_list("split_dns_domains");
  (void)cfg.configured();
  (void)cfg.active_profile();
  (void)cfg.list_profiles();
  (void)cfg.has_admin_password();
  (void)cfg.get({"ui", "autostart"});
  (void)obrelin::wireguard::uses_preshared_key(cfg.wg());
  (void)obrelin::wireguard::detail::unsafe_value(cfg.wg());
  (void)obrelin::wireguard::build_client_config(cfg);
  (void)obrelin::wireguard::interface_name_problem(cfg.interface_name());
  return 0;
}
