// Placeholder until the runner lands: only the test hook works.
#include "app/utils/process.h"

#include <mutex>

namespace obrelin::process {
namespace {
std::mutex g_hook_mutex;
detail::RunnerHook g_hook;
std::optional<CommandResult> hooked(detail::RunKind kind, const Argv& a, int t, const std::optional<Environment>& env) {
  detail::RunnerHook h;
  {
    std::lock_guard lock(g_hook_mutex);
    h = g_hook;
  }
  if (!h) return std::nullopt;
  return h(detail::RunCall{kind, a, t, env});
}
}  // namespace
CommandResult run_command(const Argv& a, int t, const std::optional<Environment>& env) {
  if (auto r = hooked(detail::RunKind::plain, a, t, env)) return *r;
  return {-1, "", "non disponible"};
}
CommandResult run_privileged(const Argv& a, int t) {
  if (auto r = hooked(detail::RunKind::privileged, a, t, std::nullopt)) return *r;
  return {-1, "", "non disponible"};
}
CommandResult run_privileged_readonly(const Argv& a, int t) {
  if (auto r = hooked(detail::RunKind::readonly, a, t, std::nullopt)) return *r;
  return {-1, "", "non disponible"};
}
bool has_root_privileges() { return false; }
std::vector<PrivilegeEntry> privilege_report() { return {}; }
Environment c_locale_env() { return {}; }
Environment current_env() { return {}; }
bool shows_refusal(const std::string&) { return false; }
namespace detail {
void set_runner_hook(RunnerHook hook) {
  std::lock_guard lock(g_hook_mutex);
  g_hook = std::move(hook);
}
}  // namespace detail
}  // namespace obrelin::process
