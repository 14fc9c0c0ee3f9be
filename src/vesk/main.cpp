/*
 * Hands the command line to VeskApplication::main and returns its exit code.
 */
#include "vesk/exec/vesk_application.hpp"

int main(int argc, char** argv) { return vesk::exec::VeskApplication::main(argc, argv); }
