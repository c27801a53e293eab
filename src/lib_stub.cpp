#include "lib.hpp"

namespace tarvix_uploader_lib {
int run(int, char**) { return 0; }
}  // namespace tarvix_uploader_lib
