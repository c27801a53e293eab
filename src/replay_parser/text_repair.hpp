#pragma once
/// Repair of game texts taken from decoded replay trees. The decoders hand texts over with every
/// byte turned into one character U+0000..U+00FF, while the game writes UTF-8; this undoes that
/// mis-decoding where the text allows it and trims the result.

#include <string>
#include <string_view>

namespace tarvix_uploader_lib::replay_parser {

/// Trims the text (Unicode white space); when it holds only characters up to U+00FF whose codes,
/// taken as bytes, are valid UTF-8, returns that decoded text trimmed again; else the trimmed text.
[[nodiscard]] std::string normalize_replay_text(std::string_view text);

}  // namespace tarvix_uploader_lib::replay_parser
