/*
 * Passes the command line to the library, whose result becomes the process's exit status.
 */
#include "lib.hpp"

int main(int argc, char** argv) { return tarvix_uploader_lib::run(argc, argv); }
