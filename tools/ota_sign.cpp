// ota_sign: makes the ECDSA P-256 key pair of firmware updates and writes the signed manifest
// (version, size, SHA-256) of an image for the device.
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/md.h>
#include <mbedtls/pk.h>
#include <mbedtls/version.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "command_line.h"

namespace {

// Works as a command-line tool with two commands, one making a signing key pair and the other
// describing a firmware image in a signed text manifest. signMain parses the arguments and calls
// keygen or sign, whose bool becomes the exit status. Both take a Signer, which must be seeded
// before a key is generated or a signature made, and both put their results on disk through
// writeFile. sign hashes twice: first the image, whose digest goes into the manifest text, then
// that text, whose digest is what the key signs. Failures print one line through fail and unwind
// by returning false.
constexpr const char* kUsage =
    "usage: ota_sign keygen [--force] PRIVATE.pem PUBLIC.pem\n"
    "       ota_sign sign PRIVATE.pem IMAGE VERSION IMAGE.sig\n";

constexpr const char* kDescription =
    "keygen makes an ECDSA P-256 key pair: the private key (PEM, readable by its owner only) and\n"
    "the public key (PEM) that the firmware is built with (OTA_SIGNING_PUBLIC_KEY). It does not\n"
    "replace a private key file that exists (a lost signing key cannot be made again) unless\n"
    "--force is given.\n"
    "sign writes the manifest of IMAGE, the file the device fetches next to the image as\n"
    "<image>.sig: the image's VERSION (three numbers, such as 1.0.7), its size and SHA-256,\n"
    "signed with the private key.";

// The four manifest lines shown here mirror the string that sign() builds, so a change to that
// format has to be made in both places.
constexpr const char* kFooter =
    "The device installs the image only when its manifest verifies, names the version the update\n"
    "server advertises and is newer than the running one:\n"
    "\n"
    "  manifest 1\n"
    "  version 1.0.7\n"
    "  size 734120\n"
    "  sha256 <64 lower-case hex digits>\n"
    "  signature <hex of the DER ECDSA signature over the SHA-256 of the four lines above>\n"
    "\n"
    "Exit status: 0 when the files are written, 1 when a key or an image cannot be read, made or\n"
    "written (the reason is said), 2 for bad arguments.";

// The key, random generator and their entropy source, released together.
class Signer {
 public:
  Signer() {
    // Initialising all three contexts here lets the destructor free them whatever happened in
    // between, so keygen and sign can return early after a failed seed or key setup.
    mbedtls_pk_init(&pk_);
    mbedtls_entropy_init(&entropy_);
    mbedtls_ctr_drbg_init(&drbg_);
  }
  ~Signer() {
    // The generator goes first because it holds a pointer to the entropy context.
    mbedtls_ctr_drbg_free(&drbg_);
    mbedtls_entropy_free(&entropy_);
    mbedtls_pk_free(&pk_);
  }
  // The contexts own heap memory and drbg_ points at this object's entropy_, so a copy would free
  // the same memory twice and draw from the wrong source.
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  bool seed() {
    static const char personal[] = "ota_sign";
    // The generator stores the entropy function and the address of entropy_ for later reseeding,
    // so the Signer has to stay where it is afterwards. The length leaves out the terminating NUL:
    // 8 bytes for "ota_sign".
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

// A SHA-256 over pieces, released with its owner.
class Sha256 {
 public:
  // A constructor can't return an error, so the outcome is kept in ok_, which callers check before
  // update(). A null `info`, as from a build without SHA-256, makes the setup fail and ends up
  // there too. The 0 asks for a plain hash without HMAC.
  explicit Sha256(const mbedtls_md_info_t* info) {
    mbedtls_md_init(&ctx_);
    ok_ = mbedtls_md_setup(&ctx_, info, 0) == 0 && mbedtls_md_starts(&ctx_) == 0;
  }
  ~Sha256() { mbedtls_md_free(&ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  bool ok() const { return ok_; }
  bool update(const char* data, size_t size) {
    return mbedtls_md_update(&ctx_, reinterpret_cast<const unsigned char*>(data), size) == 0;
  }
  bool finish(unsigned char out[32]) { return mbedtls_md_finish(&ctx_, out) == 0; }

 private:
  mbedtls_md_context_t ctx_;
  bool ok_ = false;
};

// mbedTLS's own words for one of its error codes.
std::string mbedError(int code) {
  char text[160];
  mbedtls_strerror(code, text, sizeof text);
  return text;
}

// Returns false every time, so that a caller can report and leave in one statement: return
// fail(...).
bool fail(const std::string& what) {
  std::cerr << "ota_sign: " << what << "\n";
  return false;
}

// Why `path` cannot be read as a file, in the system's words; "" when it can.
std::string unreadable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
  // A directory passes the access check below when its read bit is set, so it has to be turned
  // away separately.
  if (S_ISDIR(st.st_mode)) return std::strerror(EISDIR);
  if (::access(path.c_str(), R_OK) != 0) return std::strerror(errno);
  return "";
}

// Writes the whole content or says why not; `mode` is the file's permission bits.
bool writeFile(const std::string& path, const void* data, size_t size, mode_t mode) {
  ::unlink(path.c_str());
  // The stream creates files with 0666 less the umask, so the mask decides the permissions from
  // the first moment: 0600 gives mask 0177 and a 0600 file, 0644 gives mask 0133 and a 0644 file.
  // It matters only at creation; an existing file would keep its old bits, hence the unlink before
  // it. The mask belongs to the whole process and is put back right after the open.
  mode_t old = ::umask(0777 & ~mode);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  ::umask(old);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  // Closing flushes what is still buffered, so a full disk may show only here. The single test
  // afterwards covers the open, the write and the close, since a failure in any of them stays set
  // in the stream.
  out.close();
  if (!out) return fail("cannot write " + path);
  return true;
}

bool keygen(const std::string& privPath, const std::string& pubPath, bool force) {
  // A signing key that is lost cannot be made again: the devices in the field trust only it.
  std::error_code ec;
  // Tested before any key is made, and for the private file only: an existing public key file is
  // replaced without --force.
  if (!force && std::filesystem::exists(privPath, ec)) {
    return fail("the private key " + privPath +
                " exists; it is kept (give --force to replace it with a new one)");
  }
  Signer s;
  if (!s.seed()) return fail("no entropy for the key");
  // This only gives the context its elliptic-curve type and an empty key pair, which
  // mbedtls_ecp_gen_key then fills; mbedtls_pk_ec needs the type to be set first.
  int rc = mbedtls_pk_setup(s.pk(), mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY));
  if (rc != 0) return fail("key setup failed: " + mbedError(rc));
  rc = mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(*s.pk()),
                           mbedtls_ctr_drbg_random, s.drbg());
  if (rc != 0) return fail("key generation failed: " + mbedError(rc));
  std::vector<unsigned char> pem(4096, 0);
  rc = mbedtls_pk_write_key_pem(s.pk(), pem.data(), pem.size());
  if (rc != 0) return fail("cannot encode the private key: " + mbedError(rc));
  // The PEM text is NUL-terminated inside the larger buffer, so strlen gives the bytes to write,
  // without the terminator or the unused rest.
  if (!writeFile(privPath, pem.data(), std::strlen(reinterpret_cast<char*>(pem.data())), 0600)) {
    return false;
  }
  // Clears the private key's text before the buffer is used again. From here on a failure leaves
  // the new private key file on disk, so a second attempt at the same path needs --force.
  std::fill(pem.begin(), pem.end(), 0);
  rc = mbedtls_pk_write_pubkey_pem(s.pk(), pem.data(), pem.size());
  if (rc != 0) return fail("cannot encode the public key: " + mbedError(rc));
  return writeFile(pubPath, pem.data(), std::strlen(reinterpret_cast<char*>(pem.data())), 0644);
}

// Three decimal fields of at most 9 characters in all, as the device reads a version.
bool versionUsable(const std::string& v) {
  // The limit counts the dots: "10.20.300" has 9 characters and passes, "10.20.3000" has 10 and
  // fails.
  if (v.empty() || v.size() > 9) return false;
  int fields = 1;
  bool digit = false;
  for (char c : v) {
    if (c == '.') {
      // `digit` says whether the current field has a digit yet, so an empty field is refused:
      // "1..7" and ".1.2" here, "1.0." by the final test. "1.2" fails there as well, with only two
      // fields.
      if (!digit) return false;
      ++fields;
      digit = false;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else {
      return false;
    }
  }
  return fields == 3 && digit;
}

std::string hex(const unsigned char* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    // High half first, two characters a byte: 0xA7 becomes "a7", and a 32-byte hash 64 digits.
    out += digits[data[i] >> 4];
    out += digits[data[i] & 0xF];
  }
  return out;
}

bool sign(const std::string& privPath, const std::string& imagePath, const std::string& version,
          const std::string& sigPath) {
  // Because only digits and dots get through, the version can't bring a line break into the
  // manifest and add lines to it.
  if (!versionUsable(version))
    return fail("version " + version + " is not three numbers like 1.0.7");
  // Both files named in words before any work: mbedTLS would say only a code for the key.
  if (std::string why = unreadable(privPath); !why.empty())
    return fail("cannot read the private key " + privPath + ": " + why);
  if (std::string why = unreadable(imagePath); !why.empty())
    return fail("cannot read the image " + imagePath + ": " + why);
  Signer s;
  if (!s.seed()) return fail("no entropy for the signature");
#if MBEDTLS_VERSION_MAJOR >= 3
  int rc = mbedtls_pk_parse_keyfile(s.pk(), privPath.c_str(), nullptr, mbedtls_ctr_drbg_random,
                                    s.drbg());
#else
  int rc = mbedtls_pk_parse_keyfile(s.pk(), privPath.c_str(), nullptr);
#endif
  if (rc != 0) return fail("cannot read the private key " + privPath + ": " + mbedError(rc));
  if (mbedtls_pk_get_type(s.pk()) != MBEDTLS_PK_ECKEY || mbedtls_pk_get_bitlen(s.pk()) != 256) {
    return fail(privPath + " is not an ECDSA P-256 key");
  }
  // The size and the hash of one read of the file, so that they describe the same bytes.
  std::ifstream in(imagePath, std::ios::binary);
  if (!in) return fail("cannot read the image " + imagePath);
  const mbedtls_md_info_t* sha256 = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
  Sha256 imageSha(sha256);
  if (!imageSha.ok()) return fail("cannot hash the image");
  std::vector<char> chunk(1 << 16);
  unsigned long long imageSize = 0;
  // A short last read sets eofbit and failbit but still delivers its bytes, so gcount is used
  // rather than the stream's state. An image of 734120 bytes takes 11 full chunks and one of
  // 13224. When the size is an exact multiple of 65536, or zero, a further read returns nothing
  // and the break ends the loop.
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    size_t n = static_cast<size_t>(in.gcount());
    if (n == 0) break;
    imageSize += n;
    if (!imageSha.update(chunk.data(), n)) return fail("cannot hash the image");
  }
  // Reaching the end normally sets failbit, so only badbit, a real read error, counts as failure
  // here.
  if (in.bad()) return fail("cannot read the image " + imagePath);
  // The largest size accepted is 4294967295 bytes, the most that 32 unsigned bits hold.
  if (imageSize > 0xFFFFFFFFull) return fail("the image is too big for a manifest");
  unsigned char imageHash[32];
  if (!imageSha.finish(imageHash)) return fail("cannot hash the image");
  // These exact bytes are signed, including the newline after the sha256 line; any change in
  // spacing or order changes the hash a verifier has to reproduce.
  std::string manifest = "manifest 1\nversion " + version + "\nsize " + std::to_string(imageSize) +
                         "\nsha256 " + hex(imageHash, 32) + "\n";
  unsigned char hash[32];
  if (mbedtls_md(sha256, reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size(),
                 hash) != 0) {
    return fail("cannot hash the manifest");
  }
  unsigned char sig[MBEDTLS_PK_SIGNATURE_MAX_SIZE];
  // A DER signature varies in length from one signing to the next, so only the sigLen bytes
  // reported by mbedtls_pk_sign are written out, not the whole buffer.
  size_t sigLen = 0;
#if MBEDTLS_VERSION_MAJOR >= 3
  rc = mbedtls_pk_sign(s.pk(), MBEDTLS_MD_SHA256, hash, sizeof hash, sig, sizeof sig, &sigLen,
                       mbedtls_ctr_drbg_random, s.drbg());
#else
  rc = mbedtls_pk_sign(s.pk(), MBEDTLS_MD_SHA256, hash, sizeof hash, sig, &sigLen,
                       mbedtls_ctr_drbg_random, s.drbg());
#endif
  if (rc != 0) return fail("signing failed: " + mbedError(rc));
  // Appended after the hash was taken, so the signature line isn't part of what it signs.
  manifest += "signature " + hex(sig, sigLen) + "\n";
  return writeFile(sigPath, manifest.data(), manifest.size(), 0644);
}

}  // namespace

static int signMain(int argc, char** argv) {
  CLI::App app{kDescription, "ota_sign"};
  cmdline::conventions(app, kUsage);
  app.footer(kFooter);
  // Zero commands are allowed through the parser so that a bare call reaches the refusal at the
  // end, with its own message.
  app.require_subcommand(0, 1);

  // Both commands bind privPath; that works because at most one of them is accepted per run.
  std::string privPath, pubPath, imagePath, version, sigPath;
  bool force = false;
  CLI::App* keygenCommand = app.add_subcommand("keygen", "make an ECDSA P-256 key pair");
  cmdline::usage(*keygenCommand, "usage: ota_sign keygen [--force] PRIVATE.pem PUBLIC.pem");
  keygenCommand->add_option("PRIVATE.pem", privPath, "the private key to write")->required();
  keygenCommand->add_option("PUBLIC.pem", pubPath, "the public key to write")->required();
  keygenCommand->add_flag("--force", force, "replace an existing private key file");

  CLI::App* signCommand = app.add_subcommand("sign", "write the signed manifest of an image");
  cmdline::usage(*signCommand, "usage: ota_sign sign PRIVATE.pem IMAGE VERSION IMAGE.sig");
  signCommand->add_option("PRIVATE.pem", privPath, "the private key that signs")->required();
  signCommand->add_option("IMAGE", imagePath, "the image file")->required();
  signCommand->add_option("VERSION", version, "its version: three numbers, such as 1.0.7")
      ->required();
  signCommand->add_option("IMAGE.sig", sigPath, "the manifest to write")->required();

  // A value here means the run ends now with that exit status; an empty result means the arguments
  // were taken and a command can run.
  if (auto done = cmdline::parse(app, argc, argv)) return *done;
  if (keygenCommand->parsed()) return keygen(privPath, pubPath, force) ? 0 : 1;
  if (signCommand->parsed()) return sign(privPath, imagePath, version, sigPath) ? 0 : 1;
  return cmdline::refuse(app, "give a command: keygen or sign");
}

// An exception out of a command (allocation, a file system error) ends it with its message and a
// failing status instead of std::terminate's abort.
int main(int argc, char** argv) {
  try {
    return signMain(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ota_sign: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "ota_sign: unexpected exception\n");
  }
  // Reached only after one of the handlers above has printed its message.
  return 1;
}
