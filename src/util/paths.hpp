#pragma once
/// The one written form of a folder path, so that the same folder saved as "X", "X/" or "X/./"
/// gives the same paths below it (and the same keys of the files there).

#include <filesystem>

namespace tarvix_uploader_lib::util {

/// `path` with repeated and trailing separators and every "." component but a leading one left
/// out ("/a/./b//" is "/a/b", "./" is "."). Purely lexical: ".." is kept and nothing is looked up
/// on disk, so a folder chosen through a link stays the link, and a relative path stays
/// relative. Empty stays empty.
[[nodiscard]] std::filesystem::path normal_path(const std::filesystem::path& path);

/// Whether two paths are the same path as written: the same normal form, letter case counting.
/// Nothing is looked up on disk, so "a/.." is not "." and a link is not its target.
[[nodiscard]] bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace tarvix_uploader_lib::util
