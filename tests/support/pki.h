// A test PKI made at test time with the openssl command: CA, server certificates, device identity.
#pragma once

#include <filesystem>
#include <string>

namespace vmtest {

// Every file is readable by other users, so that a peer that drops its privileges (mosquitto
// started as root) can still load it. All keys are 2048-bit RSA in the traditional
// "BEGIN RSA PRIVATE KEY" form, which is what the modem's secure data store takes.
class Pki {
 public:
  struct ServerFiles {
    std::filesystem::path cert;
    std::filesystem::path key;
  };

  // The PKI shared by all tests of this build, made once and kept in the build tree, so that
  // each test process does not pay for new keys. Safe when test processes run side by side.
  static const Pki& shared();

  // Makes a PKI in `dir`, or takes the complete one an earlier call left there.
  explicit Pki(std::filesystem::path dir);

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path caCert() const { return dir_ / "ca.crt"; }
  // The device's certificate: its common name is its IMEI, 356938035643809.
  std::filesystem::path deviceCert() const { return dir_ / "device.crt"; }
  std::filesystem::path deviceKey() const { return dir_ / "device.key"; }
  // Clients of the broker known by their certificate's common name: a second device (IMEI
  // 356938035643817; the first one's is 356938035643809) and the hub ("hub").
  std::filesystem::path otherDeviceCert() const { return dir_ / "other-device.crt"; }
  std::filesystem::path otherDeviceKey() const { return dir_ / "other-device.key"; }
  std::filesystem::path hubCert() const { return dir_ / "hub.crt"; }
  std::filesystem::path hubKey() const { return dir_ / "hub.key"; }
  // A CA that signed nothing here: a modem that trusts it must refuse every server of this PKI.
  std::filesystem::path otherCaCert() const { return dir_ / "other-ca.crt"; }
  // A certificate for the server `host` (subjectAltName DNS:host) signed by the CA, and its key;
  // made on first use.
  ServerFiles server(const std::string& host) const;

  // The content of one of the files.
  static std::string read(const std::filesystem::path& file);

 private:
  void make() const;
  std::filesystem::path dir_;
};

}  // namespace vmtest
