#include "console/modes.hpp"

int main(int argc, char** argv) { return devip::run_program(argc, argv); }
