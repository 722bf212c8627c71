// Images for the update tests: a build's image with another signing key compiled in.
#pragma once

#include <filesystem>
#include <string>

namespace e2e {

// A copy of an image built by the project whose compiled-in signing key is replaced by `pem`, as
// a production build with its own key would have it. The key is the build's setting, verbatim.
std::string withSigningKey(const std::filesystem::path& image, std::string pem);

}  // namespace e2e
