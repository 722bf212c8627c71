// The modem's secure data store: the PEM certificates and the private key of secure socket 1.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vm {

// Data types of AT#SSLSECDATA.
enum class SecureDataType : int { ClientCertificate = 0, CaCertificate = 1, PrivateKey = 2 };

// Maps the command's number to a type; nothing for numbers the store does not know.
std::optional<SecureDataType> secureDataType(int number);

// True when `data` is one PEM object of the kind the type holds (a certificate for types 0 and 1,
// a traditional RSA private key for type 2), with nothing but blanks and line ends around it.
bool isPemOf(SecureDataType type, std::string_view data);

// The store lives in its own folder of modem memory (mode 0700), one file per type (mode 0600),
// so that it survives reboots and no other user of the host can read the key. What was read is
// kept in memory until the store changes it: every connection asks for all three.
class SecureStore {
 public:
  explicit SecureStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // Replaces what the type holds. False when modem memory cannot be written (nothing changed).
  bool put(SecureDataType type, std::string_view pem);
  // Forgets what the type holds; also fine when nothing was stored.
  bool erase(SecureDataType type);
  // What the type holds; nothing when empty. Valid until the type is next changed.
  const std::optional<std::string>& get(SecureDataType type) const;

 private:
  std::filesystem::path fileOf(SecureDataType type) const;
  std::filesystem::path folder_;
  // Per type: not read yet, or what the file held (nothing when empty).
  mutable std::array<std::optional<std::optional<std::string>>, 3> held_;
};

}  // namespace vm
