// The images of many modules' flashes as hard links to one copy per content, so that a fleet of
// one image version holds it once on disk and once in the page cache.
#pragma once

#include <filesystem>
#include <string>

namespace runner {

// Puts `image` at `flashed` (a module's application file, which must not exist yet) as a hard
// link to CACHE/<SHA-256 of its content>.img. The cache's copy is made once, written whole under
// a name of this process and linked into place, so that modules that start at once with the same
// image end up linked to one file and none sees a part. An update swaps another file in by a
// rename, which breaks the link of that module only. False with the reason in `why` when the
// image cannot be read or the cache written; where no link can be made (CACHE on another file
// system) the image is copied instead, and `why` says so while the result is true.
bool installFromCache(const std::filesystem::path& image, const std::filesystem::path& cache,
                      const std::filesystem::path& flashed, std::string& why);

// The name of `image`'s copy in a cache: the hexadecimal SHA-256 of its content and ".img".
// Empty when it cannot be read.
std::string cacheName(const std::filesystem::path& image);

}  // namespace runner
