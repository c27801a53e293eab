#include <cstdio>

#include "lib.hpp"

namespace tarvix_uploader_lib {
// Until the start-up sequence exists the program must not look as if it had run: say so and fail.
int run(int, char**) {
    std::fputs("tarvix-uploader: the application does not start yet (only its libraries are built)\n",
               stderr);
    return 1;
}
}  // namespace tarvix_uploader_lib
