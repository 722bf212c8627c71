// ota_sign: makes the ECDSA P-256 key pair of firmware updates and signs images for the device.
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <mbedtls/md.h>
#include <mbedtls/pk.h>
#include <mbedtls/version.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr const char* kUsage =
    "usage: ota_sign keygen PRIVATE.pem PUBLIC.pem\n"
    "       ota_sign sign PRIVATE.pem IMAGE IMAGE.sig\n"
    "\n"
    "keygen makes an ECDSA P-256 key pair: the private key (PEM, readable by its owner only) and\n"
    "the public key (PEM) that the firmware is built with (OTA_SIGNING_PUBLIC_KEY).\n"
    "sign writes the DER ECDSA signature over the SHA-256 of IMAGE, the file the device fetches\n"
    "next to the image as <image>.sig.\n";

// The key, random generator and their entropy source, released together.
class Signer {
 public:
  Signer() {
    mbedtls_pk_init(&pk_);
    mbedtls_entropy_init(&entropy_);
    mbedtls_ctr_drbg_init(&drbg_);
  }
  ~Signer() {
    mbedtls_ctr_drbg_free(&drbg_);
    mbedtls_entropy_free(&entropy_);
    mbedtls_pk_free(&pk_);
  }
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  bool seed() {
    static const char personal[] = "ota_sign";
    return mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_,
                                 reinterpret_cast<const unsigned char*>(personal),
                                 sizeof personal - 1) == 0;
  }
  mbedtls_pk_context* pk() { return &pk_; }
  mbedtls_ctr_drbg_context* drbg() { return &drbg_; }

 private:
  mbedtls_pk_context pk_;
  mbedtls_entropy_context entropy_;
  mbedtls_ctr_drbg_context drbg_;
};

std::string mbedError(int code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "-0x%04X", static_cast<unsigned>(-code));
  return buf;
}

bool fail(const std::string& what) {
  std::cerr << "ota_sign: " << what << "\n";
  return false;
}

// Writes the whole content or says why not; `mode` is the file's permission bits.
bool writeFile(const std::string& path, const void* data, size_t size, mode_t mode) {
  ::unlink(path.c_str());
  mode_t old = ::umask(0777 & ~mode);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  ::umask(old);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  out.close();
  if (!out) return fail("cannot write " + path);
  return true;
}

bool keygen(const std::string& privPath, const std::string& pubPath) {
  Signer s;
  if (!s.seed()) return fail("no entropy for the key");
  int rc = mbedtls_pk_setup(s.pk(), mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY));
  if (rc != 0) return fail("key setup failed " + mbedError(rc));
  rc = mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(*s.pk()),
                           mbedtls_ctr_drbg_random, s.drbg());
  if (rc != 0) return fail("key generation failed " + mbedError(rc));
  std::vector<unsigned char> pem(4096, 0);
  rc = mbedtls_pk_write_key_pem(s.pk(), pem.data(), pem.size());
  if (rc != 0) return fail("cannot encode the private key " + mbedError(rc));
  if (!writeFile(privPath, pem.data(), std::strlen(reinterpret_cast<char*>(pem.data())), 0600)) {
    return false;
  }
  std::fill(pem.begin(), pem.end(), 0);
  rc = mbedtls_pk_write_pubkey_pem(s.pk(), pem.data(), pem.size());
  if (rc != 0) return fail("cannot encode the public key " + mbedError(rc));
  return writeFile(pubPath, pem.data(), std::strlen(reinterpret_cast<char*>(pem.data())), 0644);
}

bool sign(const std::string& privPath, const std::string& imagePath, const std::string& sigPath) {
  Signer s;
  if (!s.seed()) return fail("no entropy for the signature");
#if MBEDTLS_VERSION_MAJOR >= 3
  int rc = mbedtls_pk_parse_keyfile(s.pk(), privPath.c_str(), nullptr, mbedtls_ctr_drbg_random,
                                    s.drbg());
#else
  int rc = mbedtls_pk_parse_keyfile(s.pk(), privPath.c_str(), nullptr);
#endif
  if (rc != 0) return fail("cannot read the private key " + privPath + " " + mbedError(rc));
  if (mbedtls_pk_get_type(s.pk()) != MBEDTLS_PK_ECKEY || mbedtls_pk_get_bitlen(s.pk()) != 256) {
    return fail(privPath + " is not an ECDSA P-256 key");
  }
  unsigned char hash[32];
  rc = mbedtls_md_file(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), imagePath.c_str(), hash);
  if (rc != 0) return fail("cannot read the image " + imagePath);
  unsigned char sig[MBEDTLS_PK_SIGNATURE_MAX_SIZE];
  size_t sigLen = 0;
#if MBEDTLS_VERSION_MAJOR >= 3
  rc = mbedtls_pk_sign(s.pk(), MBEDTLS_MD_SHA256, hash, sizeof hash, sig, sizeof sig, &sigLen,
                       mbedtls_ctr_drbg_random, s.drbg());
#else
  rc = mbedtls_pk_sign(s.pk(), MBEDTLS_MD_SHA256, hash, sizeof hash, sig, &sigLen,
                       mbedtls_ctr_drbg_random, s.drbg());
#endif
  if (rc != 0) return fail("signing failed " + mbedError(rc));
  return writeFile(sigPath, sig, sigLen, 0644);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "keygen") return keygen(args[1], args[2]) ? 0 : 1;
  if (args.size() == 4 && args[0] == "sign") return sign(args[1], args[2], args[3]) ? 0 : 1;
  std::cerr << kUsage;
  return 2;
}
