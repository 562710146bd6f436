#pragma once
// obrelinctl: status, connection, access code, diagnosis and repairs from a
// terminal or a script, over the same core and config.json as the window.

#include <chrono>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace obrelin::ctl {

// Exit codes, stable for scripts.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;
inline constexpr int EXIT_UNKNOWN = 3;  // the answer is not known (server silent, ...)

// Where `code -` reads the code from; `terminal` asks for a prompt.
struct Input {
  std::istream& stream;
  bool terminal = false;
};

// args: without argv[0]. Standard input is read only by `code`; without
// `in`, it is empty.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int run(const std::vector<std::string>& args, Input in, std::ostream& out, std::ostream& err);

// The six digits of an access code as people type or paste it ("123 456",
// "123-456"); nothing unless exactly six ASCII digits remain once every space
// and hyphen is gone.
std::optional<std::string> normalize_code(std::string_view typed);

// Time left until an access ends, as the window words it: "1 h 05 min",
// "12 min", "40 s" (never below "0 s").
std::string remaining_text(std::chrono::system_clock::time_point end, std::chrono::system_clock::time_point now);

}  // namespace obrelin::ctl
