#pragma once

namespace tarvix_uploader_lib {
/// The program: installs logging, builds the shell and its services and runs until exit.
int run(int argc, char** argv);
}  // namespace tarvix_uploader_lib
