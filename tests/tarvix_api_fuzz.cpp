// Feeds arbitrary service answers to the readers of the service client: none may crash, hang or
// read out of bounds, whatever the service (or anything in its place) sends.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tarvix_api/tarvix_api.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarvix_uploader_lib::tarvix_api;
    if (size < 2) return 0;
    const auto status = static_cast<std::uint16_t>((data[0] << 8 | data[1]) % 600);
    const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
    (void)classify_upload_response(status, body);
    (void)read_check_hashes_response(body);
    (void)read_lobby_scout_response(body);
    (void)retry_after_secs(body, std::chrono::seconds{30}, std::chrono::system_clock::time_point{});
    for (const char* type : {"text/plain", "text/plain; charset=utf-16", "text/plain; charset=shift_jis"}) {
        HttpResponse response;
        response.headers.emplace_back("content-type", type);
        response.body = std::string(body);
        (void)response.text();
    }
    return 0;
}
