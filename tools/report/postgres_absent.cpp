// A build without the PostgreSQL back end (TRACKER_POSTGRES off, as the ARM tree is): a URI is
// refused with the reason, and files are stored in SQLite as in every build.
#include "store_backend.h"

namespace report {

std::unique_ptr<WriterBackend> openPostgresWriter(const std::string&, std::string& error) {
  error = "this build has no PostgreSQL support (configured with TRACKER_POSTGRES=OFF)";
  return nullptr;
}

std::unique_ptr<ReaderBackend> openPostgresReader(const std::string&, std::string& error) {
  error = "this build has no PostgreSQL support (configured with TRACKER_POSTGRES=OFF)";
  return nullptr;
}

}  // namespace report
