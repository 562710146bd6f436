// Start-up cost of the command-line tool as a whole process, against the
// cheapest process there is (/bin/true), in the same run: monitoring scripts
// call obrelinctl every few seconds, so what it pays before its first line of
// work (loading libraries, binding their symbols) counts.
//   startup_bench [--benchmark_repetitions=N]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <string>
#include <vector>

extern char** environ;

namespace {

void spawn_and_wait(benchmark::State& state, std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&fa);
}

void BM_BinTrue(benchmark::State& state) { spawn_and_wait(state, {"/bin/true"}); }
// Sub-commands that need no network: the help, and a bad command line.
void BM_CtlHelp(benchmark::State& state) { spawn_and_wait(state, {OBRELINCTL, "--help"}); }
void BM_CtlUsageError(benchmark::State& state) { spawn_and_wait(state, {OBRELINCTL, "--no-such-option"}); }

BENCHMARK(BM_BinTrue)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_CtlHelp)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_CtlUsageError)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
