// The command table of the virtual modem, gathered from its parts.
#include "at_commands.h"

#include <fstream>

namespace vm {

void writeMemoryFile(const std::filesystem::path& path, std::string_view content) {
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      // The spare byte exposes a longer file: for 3 bytes of content, a 5-byte file yields 4, so
      // the counts differ and it is rewritten.
      std::string held(content.size() + 1, '\0');
      in.read(held.data(), static_cast<std::streamsize>(held.size()));
      if (static_cast<size_t>(in.gcount()) == content.size() &&
          std::string_view(held.data(), content.size()) == content) {
        return;
      }
    }
  }
  // Written beside the target, since a rename cannot cross file systems.
  std::filesystem::path temporary = path;
  temporary += ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) return;
  }
  // With an error code, a failed rename does not throw.
  std::error_code ec;
  std::filesystem::rename(temporary, path, ec);
}

}  // namespace vm
