// Placeholder until the runner lands.
#include "app/utils/process.h"

namespace obrelin::process {
CommandResult run_command(const Argv&, int, const std::optional<Environment>&) { return {-1, "", "non disponible"}; }
CommandResult run_privileged(const Argv&, int) { return {-1, "", "non disponible"}; }
CommandResult run_privileged_readonly(const Argv&, int) { return {-1, "", "non disponible"}; }
bool has_root_privileges() { return false; }
std::vector<PrivilegeEntry> privilege_report() { return {}; }
Environment c_locale_env() { return {}; }
Environment current_env() { return {}; }
bool shows_refusal(const std::string&) { return false; }
namespace detail { void set_runner_hook(RunnerHook) {} }
}  // namespace obrelin::process
