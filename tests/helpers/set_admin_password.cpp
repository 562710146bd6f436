// Sets the administration password of a configuration file through the
// program's own store, the password read from standard input (one line), so
// that it never appears on a command line.
//
//   set_admin_password CONFIG_JSON < password
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "app/core/config.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage : set_admin_password CONFIG_JSON < mot-de-passe\n");
    return 2;
  }
  std::string password;
  std::getline(std::cin, password);
  try {
    obrelin::Config config{std::filesystem::path(argv[1])};
    config.set_admin_password(password);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
