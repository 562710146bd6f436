#pragma once
// The lab's settings for the tests that run inside it: in_lab.sh names its
// lab.env in OBRELIN_LAB_ENV: NAME=value lines, each value as it is.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace obrelin::testing {

using LabEnv = std::map<std::string, std::string>;

inline LabEnv read_lab_env(const std::string& path) {
  LabEnv env;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    std::string value = line.substr(eq + 1);
    env[line.substr(0, eq)] = value;
  }
  return env;
}

// Body of a resolvconf stand-in for wg-quick: it accepts everything, and
// reads the entry wg-quick pipes into "-a" to the end. One that exits without
// reading may do so before wg-quick has written, and wg-quick then fails on
// the broken pipe now and then.
inline constexpr const char* RESOLVCONF_STANDIN = "case \"$1\" in -a) cat >/dev/null ;; esac\nexit 0\n";

// Standard output of a shell command run in the lab (empty when it cannot run).
inline std::string capture(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

}  // namespace obrelin::testing

// In a fixture's SetUp: fills `lab` from the lab's settings, or skips the test
// when it does not run inside the lab.
#define OBRELIN_LOAD_LAB_ENV_OR_SKIP(lab)                                                            \
  do {                                                                                               \
    const char* obrelin_lab_env_file = std::getenv("OBRELIN_LAB_ENV");                               \
    if (obrelin_lab_env_file == nullptr) GTEST_SKIP() << "pas de lab (lancer par in_lab.sh client)"; \
    (lab) = ::obrelin::testing::read_lab_env(obrelin_lab_env_file);                                  \
  } while (0)
