/* Firmware manifest: parsing of the signed manifest text, its ECDSA P-256 signature, and the
 * version and image rules a download must meet before it may replace the running application. */
#include "ota_manifest.h"

#include <mbedtls/ecp.h>
#include <mbedtls/md.h>
#include <mbedtls/pk.h>
#include <mbedtls/sha256.h>
#include <mbedtls/version.h>
#include <stdio.h>
#include <string.h>

#include "http.h"

#if MBEDTLS_VERSION_MAJOR >= 3
// MbedTLS 3 declares struct fields private and exposes them through MBEDTLS_PRIVATE, while version
// 2 reads them directly; the macro lets load_key stay the same for both.
#define ec_group_id(kp) ((kp)->MBEDTLS_PRIVATE(grp).id)
// The final 0 selects SHA-256 rather than SHA-224. Both variants return an error code, which
// ota_manifest_verify tests.
#define sha256_once(in, len, out) mbedtls_sha256((in), (len), (out), 0)
#else
#define ec_group_id(kp) ((kp)->grp.id)
#define sha256_once(in, len, out) mbedtls_sha256_ret((in), (len), (out), 0)
#endif

/* A cursor over the manifest text; every read is checked against its end. */
typedef struct {
  const CHAR* cur;
  const CHAR* end;
} Cursor;

/* Takes the exact text `word` at the cursor. */
static int take_word(Cursor* c, const CHAR* word) {
  size_t n = strlen(word);
  // The remaining length is compared first, so memcmp cannot read past the end. On a mismatch the
  // cursor stays where it was.
  if ((size_t)(c->end - c->cur) < n || memcmp(c->cur, word, n) != 0) return 0;
  c->cur += n;
  return 1;
}

/* The value of the line at the cursor: its start and length, the cursor after its line feed. */
static int take_value(Cursor* c, const CHAR** value, size_t* len) {
  const CHAR* eol = (const CHAR*)memchr(c->cur, '\n', (size_t)(c->end - c->cur));
  // An empty value and a line without a line feed both fail, so even the last line of a manifest
  // has to end in one.
  if (eol == NULL || eol == c->cur) return 0;
  *value = c->cur;
  *len = (size_t)(eol - c->cur);
  c->cur = eol + 1;
  return 1;
}

// Returns -1 for anything else, upper-case A to F included, so a given hash has only one accepted
// spelling.
static int hex_digit(CHAR ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  return -1;
}

/* Lower-case hex text of exactly 2 * n digits into n bytes. */
static int take_hex(const CHAR* text, size_t len, UINT8* out, size_t n) {
  // This one test bounds both the reads from text and the writes to out: a 32-byte hash needs
  // exactly 64 digits.
  if (len != 2 * n) return 0;
  for (size_t i = 0; i < n; i++) {
    int hi = hex_digit(text[2 * i]);
    int lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return 0;
    // The first digit is the high half: "a7" gives 10 << 4 | 7 = 167.
    out[i] = (UINT8)(hi << 4 | lo);
  }
  return 1;
}

/* A version text: digits and dots only, and one the version check understands. */
static int take_version(const CHAR* text, size_t len, CHAR* out) {
  if (len == 0 || len > OTA_MANIFEST_VERSION_SIZE - 1) return 0;
  for (size_t i = 0; i < len; i++) {
    if (text[i] != '.' && (text[i] < '0' || text[i] > '9')) return 0;
  }
  memcpy(out, text, len);
  out[len] = '\0';
  // The check runs on the copy because the value inside the manifest ends at a line feed, not at a
  // terminator.
  return version_text_valid(out);
}

/* A decimal size without sign or leading zeros that fits 32 bits. */
static int take_size(const CHAR* text, size_t len, UINT32* out) {
  // Ten digits are enough for 4294967295, the largest 32-bit value, and keep v at or below
  // 9999999999, so the 64-bit sum cannot overflow. A lone "0" passes.
  if (len == 0 || len > 10 || (len > 1 && text[0] == '0')) return 0;
  unsigned long long v = 0;
  for (size_t i = 0; i < len; i++) {
    if (text[i] < '0' || text[i] > '9') return 0;
    v = v * 10 + (unsigned long long)(text[i] - '0');
  }
  // Ten digits can still exceed 32 bits: 4294967296 is refused here instead of being cut to 0.
  if (v > 0xFFFFFFFFull) return 0;
  *out = (UINT32)v;
  return 1;
}

// Accepts the lines in one fixed order only, with single spaces and no extras. The text needs no
// terminator, since reads stop at len. On failure m may be partly filled, so its fields count only
// after OTA_MANIFEST_OK.
INT32 ota_manifest_parse(const CHAR* text, UINT32 len, OTA_MANIFEST_T* m) {
  if (text == NULL || m == NULL || len > OTA_MANIFEST_MAX_BYTES) return OTA_MANIFEST_MALFORMED;
  memset(m, 0, sizeof(*m));
  Cursor c = {text, text + len};
  const CHAR* value = NULL;
  size_t n = 0;
  if (!take_word(&c, "manifest 1\n")) return OTA_MANIFEST_MALFORMED;
  if (!take_word(&c, "version ") || !take_value(&c, &value, &n) ||
      !take_version(value, n, m->version)) {
    return OTA_MANIFEST_MALFORMED;
  }
  if (!take_word(&c, "size ") || !take_value(&c, &value, &n) || !take_size(value, n, &m->size)) {
    return OTA_MANIFEST_MALFORMED;
  }
  if (!take_word(&c, "sha256 ") || !take_value(&c, &value, &n) ||
      !take_hex(value, n, m->sha256, sizeof(m->sha256))) {
    return OTA_MANIFEST_MALFORMED;
  }
  // The cursor now stands just past the line feed of the sha256 line, so the signature covers
  // everything from the first byte through that line feed, and not the signature line itself.
  m->signedLen = (UINT32)(c.cur - text);
  // The signature's length varies, so it is taken from the digit count, and the limit is tested
  // before take_hex writes anything.
  if (!take_word(&c, "signature ") || !take_value(&c, &value, &n) || n % 2 != 0 ||
      n / 2 > OTA_MANIFEST_SIGNATURE_MAX || !take_hex(value, n, m->signature, n / 2)) {
    return OTA_MANIFEST_MALFORMED;
  }
  m->signatureLen = (UINT32)(n / 2);
  /* Nothing may follow: every byte of the file is accounted for. */
  if (c.cur != c.end) return OTA_MANIFEST_MALFORMED;
  return OTA_MANIFEST_OK;
}

/* Loads the PEM public key; 0 unless it is an EC key on the P-256 curve. */
static int load_key(mbedtls_pk_context* pk, const CHAR* pem) {
  if (pem == NULL) return 0;
  /* A PEM text is parsed with its terminator counted. */
  if (mbedtls_pk_parse_public_key(pk, (const unsigned char*)pem, strlen(pem) + 1) != 0) return 0;
  // The PEM parser also accepts other key types such as RSA. This test has to precede
  // mbedtls_pk_ec, whose result is only meaningful for an EC key.
  if (mbedtls_pk_get_type(pk) != MBEDTLS_PK_ECKEY) return 0;
  return ec_group_id(mbedtls_pk_ec(*pk)) == MBEDTLS_ECP_DP_SECP256R1;
}

// Needs the same text that ota_manifest_parse filled m from, because signedLen counts bytes of it.
// A zeroed m has signatureLen 0 and is refused at once.
INT32 ota_manifest_verify(const CHAR* text, const OTA_MANIFEST_T* m, const CHAR* publicKeyPem) {
  if (text == NULL || m == NULL || m->signatureLen == 0) return OTA_MANIFEST_BAD_SIGNATURE;
  mbedtls_pk_context pk;
  // Initialised before load_key can fail, so the single mbedtls_pk_free below is valid on every
  // path.
  mbedtls_pk_init(&pk);
  INT32 result = OTA_MANIFEST_OK;
  unsigned char hash[32];
  if (!load_key(&pk, publicKeyPem)) {
    result = OTA_MANIFEST_KEY_UNUSABLE;
  } else if (sha256_once((const unsigned char*)text, m->signedLen, hash) != 0 ||
             mbedtls_pk_verify(&pk, MBEDTLS_MD_SHA256, hash, sizeof(hash), m->signature,
                               m->signatureLen) != 0) {
    result = OTA_MANIFEST_BAD_SIGNATURE;
  }
  mbedtls_pk_free(&pk);
  return result;
}

// Judges only the manifest's claims, before any image is compared. The first failed rule decides
// the result: advertised version, then newer than running, then size.
INT32 ota_manifest_check_version(const OTA_MANIFEST_T* m, const CHAR* advertised,
                                 const CHAR* running, UINT32 maxImageBytes) {
  CHAR mine[OTA_MANIFEST_VERSION_SIZE];
  CHAR theirs[REMOTE_VERSION_SIZE];
  CHAR current[REMOTE_VERSION_SIZE];
  snprintf(mine, sizeof(mine), "%s", m->version);
  version_t version = parse_ver(mine);
  // A null or empty advertised text skips this comparison; the newer-than-running rule still
  // applies.
  if (advertised != NULL && advertised[0] != '\0') {
    snprintf(theirs, sizeof(theirs), "%s", advertised);
    version_t offered = parse_ver(theirs);
    // The parsed numbers are compared, not the texts. An advertised version with a negative major
    // matches nothing.
    if (offered.major < 0 || version.major != offered.major || version.minor != offered.minor ||
        version.build != offered.build) {
      return OTA_MANIFEST_NOT_ADVERTISED;
    }
  }
  snprintf(current, sizeof(current), "%s", running != NULL ? running : "");
  version_t now = parse_ver(current);
  // A negative major on either side refuses the update, so an unreadable running version never
  // counts as older.
  if (version.major < 0 || now.major < 0 || !version_is_newer(version, now)) {
    return OTA_MANIFEST_NOT_NEWER;
  }
  // An image of exactly maxImageBytes is still accepted.
  if (m->size > maxImageBytes) return OTA_MANIFEST_IMAGE_TOO_BIG;
  return OTA_MANIFEST_OK;
}

INT32 ota_manifest_check_image(const OTA_MANIFEST_T* m, UINT32 size, const UINT8 sha256[32]) {
  if (size != m->size) return OTA_MANIFEST_SIZE_MISMATCH;
  // The length comes from the struct's array: the sha256 parameter is really a pointer, and its
  // sizeof would be the pointer's size.
  if (memcmp(sha256, m->sha256, sizeof(m->sha256)) != 0) return OTA_MANIFEST_HASH_MISMATCH;
  return OTA_MANIFEST_OK;
}

// Accepts a null m or advertised text. snprintf cuts a long message to outSize and still
// terminates it.
void ota_manifest_describe(INT32 result, const OTA_MANIFEST_T* m, const CHAR* advertised, CHAR* out,
                           UINT32 outSize) {
  if (out == NULL || outSize == 0) return;
  const CHAR* version = m != NULL ? m->version : "";
  /* The advertised text may end in a line end; only its version characters are shown. */
  int advertisedLen = 0;
  // Counts the leading digits and dots, which %.*s then prints: "1.2.3\r\n" gives 5. A terminator
  // is neither, so the loop also stops there.
  while (advertised != NULL && advertisedLen < REMOTE_VERSION_SIZE - 1 &&
         ((advertised[advertisedLen] >= '0' && advertised[advertisedLen] <= '9') ||
          advertised[advertisedLen] == '.')) {
    advertisedLen++;
  }
  switch (result) {
    case OTA_MANIFEST_UNREADABLE:
      snprintf(out, outSize, "manifest missing or bigger than %u bytes",
               (unsigned)OTA_MANIFEST_MAX_BYTES);
      break;
    case OTA_MANIFEST_MALFORMED:
      snprintf(out, outSize, "manifest not understood");
      break;
    case OTA_MANIFEST_KEY_UNUSABLE:
      snprintf(out, outSize, "signing key not usable");
      break;
    case OTA_MANIFEST_BAD_SIGNATURE:
      snprintf(out, outSize, "manifest signature does not verify");
      break;
    case OTA_MANIFEST_NOT_ADVERTISED:
      snprintf(out, outSize, "manifest version %s is not the advertised %.*s", version,
               advertisedLen, advertised != NULL ? advertised : "");
      break;
    case OTA_MANIFEST_NOT_NEWER:
      snprintf(out, outSize, "manifest version %s is not newer than the running one", version);
      break;
    case OTA_MANIFEST_IMAGE_TOO_BIG:
      snprintf(out, outSize, "image of %u bytes exceeds the flash budget",
               (unsigned)(m != NULL ? m->size : 0));
      break;
    case OTA_MANIFEST_SIZE_MISMATCH:
      snprintf(out, outSize, "image size does not match the manifest's %u bytes",
               (unsigned)(m != NULL ? m->size : 0));
      break;
    case OTA_MANIFEST_HASH_MISMATCH:
      snprintf(out, outSize, "image SHA-256 does not match the manifest");
      break;
    case OTA_MANIFEST_IMAGE_UNREADABLE:
      snprintf(out, outSize, "image file unreadable");
      break;
    // A code without its own case keeps its number in the message.
    default:
      snprintf(out, outSize, "check failed (%d)", (int)result);
      break;
  }
}
