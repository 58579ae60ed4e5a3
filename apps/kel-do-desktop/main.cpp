/*
 * Passes the command line and the embedded UI to desktop_main, whose result becomes the exit
 * status.
 */
#include "desktop/desktop_main.hpp"
#include "desktop/embedded_ui.hpp"

int main(int argc, char** argv) { return keldo::desktop::desktop_main(argc, argv, keldo::desktop::embedded_ui()); }
