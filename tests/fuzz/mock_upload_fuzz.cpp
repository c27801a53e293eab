// Hostile uploads to the dry-run mock service: whatever the bytes, the endpoint answers with one
// JSON object that the client's classifier turns into an outcome, and nothing else happens. The
// first input byte picks how the rest is used: as the whole file, as the file after an archive
// header, or as damage to a short real replay (cut at an offset, or overwritten from an offset),
// so that runs reach the parser's later stages without a corpus.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "json/json.hpp"
#include "mock/mock.hpp"
#include "support/test_support.hpp"

namespace {

using namespace tarvix_uploader_lib;
using Bytes = std::vector<std::uint8_t>;

/// An ARAM match of under two minutes: few events, so that its full parse stays quick.
const Bytes& sample() {
    static const Bytes bytes =
        test_support::read_bytes(std::filesystem::path(TARVIX_REPLAY_DIR) / "LostCavernTeamAllLeft1.StormReplay");
    return bytes;
}

std::uint32_t offset_of(const std::uint8_t* data, std::size_t size) {
    std::uint32_t v = 0;
    std::memcpy(&v, data, size < 4 ? size : 4);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t mode = data[0] % 4;
    // Most runs stop at the mode test: the full parse of the sample costs a hundred summaries
    // under the sanitizers, and the parser's own fuzz target covers it in depth.
    const bool full_parse = data[0] % 16 == 15;
    ++data, --size;

    Bytes file;
    switch (mode) {
        case 0:
            file.assign(data, data + size);
            break;
        case 1:
            file = {'M', 'P', 'Q', 0x1B};
            file.insert(file.end(), data, data + size);
            break;
        case 2:
            file.assign(sample().begin(), sample().begin() + offset_of(data, size) % sample().size());
            break;
        default: {
            file = sample();
            const std::size_t at = offset_of(data, size) % file.size();
            const std::size_t n = size > 4 ? std::min(size - 4, file.size() - at) : 0;
            std::memcpy(file.data() + at, data + 4, n);
        }
    }

    policy::CutoffPolicy policy;
    policy.minMajorPatch = "0.0.0";
    if (!full_parse) policy.allowedGameTypes = {"Storm League"};
    mock::MockServer server(policy, std::make_shared<runtime::ManualClock>(
                                      std::chrono::sys_days{std::chrono::year{2024} / 6 / 1}));
    tarvix_api::UploadRequest request;
    request.file_name = "fuzz.StormReplay";
    request.data = std::make_shared<const Bytes>(std::move(file));
    const mock::MockUploadAnswer answer = server.upload_replay(request);
    if (!json::parse(answer.body).is_object()) std::abort();
    (void)mock::resolve_upload_answer(answer);
    return 0;
}
