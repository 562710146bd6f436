#include <iostream>
#include <string>
#include <vector>

#include "ctl/ctl.h"

#ifdef _WIN32
#include <windows.h>
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
  // The texts are UTF-8; a console shows them right only when told so.
  ::SetConsoleOutputCP(CP_UTF8);
#endif
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return obrelin::ctl::run(args, std::cout, std::cerr);
}
