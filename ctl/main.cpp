#include <iostream>

#include "ctl/commands/cli.hpp"

int main(int argc, char** argv) { return devip::ctl::run_devipctl(argc, argv, std::cout, std::cerr); }
