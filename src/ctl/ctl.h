#pragma once
// obrelinctl: status, connection, access code, diagnosis and repairs from a
// terminal or a script, over the same core and config.json as the window.

#include <ostream>
#include <string>
#include <vector>

namespace obrelin::ctl {

// Exit codes, stable for scripts.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;
inline constexpr int EXIT_UNKNOWN = 3;  // the answer is not known (server silent, ...)

// args: without argv[0].
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace obrelin::ctl
