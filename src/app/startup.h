#pragma once
// Start-up steps that need no window, kept out of main() so they can be tested.

#include <functional>
#include <string>

#include "app/core/config.h"

namespace obrelin::startup {

using ReportFn = std::function<void(const std::string& message, const std::string& kind)>;

// Repairs DNS residue left by an earlier run before any tunnel can come up.
// A repair is journalled as "warning", a failure as "error"; a healthy system
// journals nothing. Never throws.
void recover_dns_state(const Config& cfg, const ReportFn& report);

namespace detail {
// Tests only: replaces the repair call (to make it fail with an error).
using RepairFn = std::function<std::pair<bool, std::string>(const std::string& iface, const std::string& dns)>;
void set_repair_for_tests(RepairFn fn);
}  // namespace detail

}  // namespace obrelin::startup
