#pragma once
// The one place where outside commands are started: a plain runner with a
// time limit, the privilege-elevation ladders, a read-only privileged runner
// for polling (never prompts), and the privilege report.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace obrelin {

struct CommandResult {
  int code = -1;
  std::string out;
  std::string err;

  bool ok() const { return code == 0; }
  bool operator==(const CommandResult&) const = default;
};

using Argv = std::vector<std::string>;
using Environment = std::map<std::string, std::string>;

namespace process {

CommandResult run_command(const Argv& args, int timeout_s = 10, const std::optional<Environment>& env = std::nullopt);
CommandResult run_privileged(const Argv& args, int timeout_s = 60);
CommandResult run_privileged_readonly(const Argv& args, int timeout_s = 10);
bool has_root_privileges();

struct PrivilegeEntry {
  std::string command;
  bool passwordless = false;
  std::string role;
  bool operator==(const PrivilegeEntry&) const = default;
};
std::vector<PrivilegeEntry> privilege_report();

// The current environment with LC_ALL and LANG set to "C".
Environment c_locale_env();
// The current environment as a map.
Environment current_env();
// True when a sudo error text shows a refusal for lack of authentication.
bool shows_refusal(const std::string& err);

namespace detail {

enum class RunKind { plain, privileged, readonly };

struct RunCall {
  RunKind kind = RunKind::plain;
  Argv args;
  int timeout_s = 10;
  std::optional<Environment> env;
};

// Tests only: when set, run_command / run_privileged / run_privileged_readonly
// hand every call to the hook instead of the system. Lets decision trees built
// on the runner record each argument list and answer from a script. An empty
// function removes the hook.
using RunnerHook = std::function<CommandResult(const RunCall&)>;
void set_runner_hook(RunnerHook hook);

}  // namespace detail
}  // namespace process
}  // namespace obrelin
