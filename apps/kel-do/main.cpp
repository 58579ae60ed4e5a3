/*
 * Forwards the command line unchanged to cli_main, whose result becomes the exit status.
 */
#include "cli/cli_main.hpp"

int main(int argc, char** argv) { return keldo::cli::cli_main(argc, argv); }
