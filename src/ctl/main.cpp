#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "ctl/ctl.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return obrelin::ctl::run(args, {std::cin, ::isatty(STDIN_FILENO) == 1}, std::cout, std::cerr);
}
