#include <cstdio>

#include "install_conf.h"

int main(int argc, char** argv) { return obrelin::install_conf::run(argc, argv, stdin, stderr, "/etc/wireguard"); }
