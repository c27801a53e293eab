#include "shell/held_values.hpp"

#include <cxxabi.h>

#include <cstdlib>

namespace tarvix_uploader_lib::shell {

std::string type_display_name(const std::type_info& type) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string name = (status == 0 && demangled != nullptr) ? demangled : type.name();
    std::free(demangled);
    return name;
}

void HeldValues::clear() {
    std::vector<Entry> taken;
    {
        std::unique_lock lock(mutex_);
        taken.swap(entries_);
    }
    // Outside the lock: a value's destructor may look up another held value (and find none).
    while (!taken.empty()) taken.pop_back();
}

}  // namespace tarvix_uploader_lib::shell
