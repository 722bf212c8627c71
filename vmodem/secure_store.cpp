// The modem's secure data store, kept in modem memory with owner-only file modes.
#include "secure_store.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>

namespace vm {

namespace {

constexpr std::string_view kBlanks = " \t\r\n";

// The result is a view into `s`, so it stays valid only as long as the caller's text does; text of
// nothing but blanks gives an empty view.
std::string_view trimmed(std::string_view s) {
  size_t first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  size_t last = s.find_last_not_of(kBlanks);
  return s.substr(first, last - first + 1);
}

const char* labelOf(SecureDataType type) {
  return type == SecureDataType::PrivateKey ? "RSA PRIVATE KEY" : "CERTIFICATE";
}

// The DER inside must be what the label says, or the modem could not use it later.
bool derMatches(SecureDataType type, const unsigned char* der, long size) {
  // d2i moves the pointer it is given past what it parsed, so it works on a copy: `der` stays put
  // for the length comparison.
  const unsigned char* p = der;
  if (type == SecureDataType::PrivateKey) {
    EVP_PKEY* key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, size);
    // Parsing alone would accept extra bytes after the object; ending exactly at `der + size`
    // rules them out.
    bool ok = key != nullptr && p == der + size;
    EVP_PKEY_free(key);
    return ok;
  }
  X509* cert = d2i_X509(nullptr, &p, size);
  bool ok = cert != nullptr && p == der + size;
  X509_free(cert);
  return ok;
}

// Writes the whole file under a temporary name created owner-only, then renames it into place, so
// that a power cut leaves the old or the new content and the key is never readable by others.
bool writePrivateFile(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::path temporary = path;
  temporary += ".new";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The mode given to open() counts only when the file is created, so a temporary left by an
  // interrupted run gets its mode set here, before any content goes in.
  bool ok = ::fchmod(fd, 0600) == 0;
  const char* data = content.data();
  size_t left = content.size();
  while (ok && left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  // close() stands first so that the descriptor is released even after a failed write, and its own
  // error also keeps the file from being renamed.
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}

}  // namespace

std::optional<SecureDataType> secureDataType(int number) {
  if (number < 0 || number > 2) return std::nullopt;
  return static_cast<SecureDataType>(number);
}

bool isPemOf(SecureDataType type, std::string_view data) {
  std::string_view pem = trimmed(data);
  std::string label = labelOf(type);
  std::string begin = "-----BEGIN " + label + "-----";
  std::string end = "-----END " + label + "-----";
  // The length test comes first: it keeps the subtraction below from wrapping and the two marker
  // lines from overlapping.
  if (pem.size() < begin.size() + end.size() || pem.substr(0, begin.size()) != begin ||
      pem.substr(pem.size() - end.size()) != end) {
    return false;
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return false;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long size = 0;
  // The order matters: `name`, `header` and `der` are set only once the read succeeded. A
  // non-empty header, as a passphrase-encrypted traditional key carries, is refused.
  bool ok = PEM_read_bio(bio.get(), &name, &header, &der, &size) == 1 && label == name &&
            header[0] == '\0' && derMatches(type, der, size);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(der);
  // Exactly one object: nothing may follow its end line.
  ok = ok && BIO_pending(bio.get()) == 0;
  return ok;
}

std::filesystem::path SecureStore::fileOf(SecureDataType type) const {
  switch (type) {
    case SecureDataType::ClientCertificate:
      return folder_ / "client_cert.pem";
    case SecureDataType::CaCertificate:
      return folder_ / "ca_cert.pem";
    case SecureDataType::PrivateKey:
      break;
  }
  return folder_ / "client_key.pem";
}

bool SecureStore::put(SecureDataType type, std::string_view pem) {
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  if (ec) return false;
  std::filesystem::permissions(folder_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
  if (ec) return false;
  // Dropped before the write, so that after a failure get() reads the file again. This ends the
  // string get() handed out, so `pem` must not be a view of it.
  held_[static_cast<size_t>(type)].reset();
  if (!writePrivateFile(fileOf(type), pem)) return false;
  held_[static_cast<size_t>(type)] = std::optional<std::string>(std::string(pem));
  return true;
}

bool SecureStore::erase(SecureDataType type) {
  std::error_code ec;
  held_[static_cast<size_t>(type)].reset();
  // Removing a file that does not exist sets no error, so erasing an empty type succeeds.
  std::filesystem::remove(fileOf(type), ec);
  return !ec;
}

const std::optional<std::string>& SecureStore::get(SecureDataType type) const {
  auto& held = held_[static_cast<size_t>(type)];
  if (held) return *held;
  std::ifstream in(fileOf(type), std::ios::binary);
  if (!in) {
    // The outer optional is now set and the inner one empty: later calls return "nothing" without
    // trying the file again, until put() or erase() resets the entry.
    held = std::optional<std::string>();
    return *held;
  }
  std::ostringstream content;
  content << in.rdbuf();
  held = std::optional<std::string>(content.str());
  return *held;
}

}  // namespace vm
