#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include <unistd.h>

#include "app/utils/process.h"
#include "ctl/ctl.h"

int main(int argc, char** argv) {
  // Run from a terminal in the foreground (SSH, a console without a polkit
  // agent), pkexec's and sudo's password prompts are text on that terminal:
  // the prompting child must stay in our process group to read it.
  if (::isatty(STDIN_FILENO) && ::tcgetpgrp(STDIN_FILENO) == ::getpgrp()) obrelin::process::set_terminal_prompts(true);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return obrelin::ctl::run(args, {std::cin, ::isatty(STDIN_FILENO) == 1}, std::cout, std::cerr);
}
