#include "fleet_identity.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

namespace fleet {

namespace {

// Takes the oldest entry of this thread's OpenSSL error queue and drops the rest, so that a later
// failure does not report leftovers from this one.
std::string opensslError(const std::string& what) {
  unsigned long e = ERR_get_error();
  char text[256] = "unknown error";
  if (e != 0) ERR_error_string_n(e, text, sizeof text);
  ERR_clear_error();
  return what + ": " + text;
}

// An empty file counts as success and gives an empty string; false means that the file could not
// be opened.
bool readFile(const std::filesystem::path& file, std::string& out) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  out = text.str();
  return true;
}

// Copies the bytes out, because the pointer belongs to the BIO and dies with it.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The BIO reads the string's own memory without copying it, so `text` must outlive the BIO and
// stay unchanged meanwhile.
BioPtr memBio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

}  // namespace

struct DeviceCa::Keys {
  X509Ptr cert;
  PkeyPtr key;
};

DeviceCa::DeviceCa() : keys_(std::make_unique<Keys>()) {}
// Defaulted here and not in the header, because unique_ptr needs the complete Keys type to delete
// it.
DeviceCa::~DeviceCa() = default;

bool DeviceCa::load(const std::filesystem::path& dir, std::string& error) {
  std::string keyPem;
  if (!readFile(dir / "ca.crt", caPem_) || !readFile(dir / "ca.key", keyPem)) {
    error = "no " + (dir / "ca.crt").string() + " or " + (dir / "ca.key").string();
    return false;
  }
  BioPtr certBio = memBio(caPem_);
  BioPtr keyBio = memBio(keyPem);
  keys_->cert.reset(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  keys_->key.reset(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!keys_->cert || !keys_->key) {
    error = opensslError("the CA in " + dir.string() + " does not load");
    return false;
  }
  // The two files can each parse and still belong to different CAs; signatures made with such a
  // key would not verify against ca.crt.
  if (X509_check_private_key(keys_->cert.get(), keys_->key.get()) != 1) {
    error = "ca.key in " + dir.string() + " is not the key of ca.crt";
    return false;
  }
  return true;
}

bool DeviceCa::issue(const std::string& imei, Identity& out, std::string& error) const {
  PkeyPtr key(EVP_RSA_gen(2048));
  BioPtr keyOut(BIO_new(BIO_s_mem()));
  if (!key || PEM_write_bio_PrivateKey_traditional(keyOut.get(), key.get(), nullptr, nullptr, 0,
                                                   nullptr, nullptr) != 1) {
    error = opensslError("no key for " + imei);
    return false;
  }
  out.keyPem = bioText(keyOut.get());
  return certify(imei, out, error);
}

bool DeviceCa::certify(const std::string& imei, Identity& out, std::string& error) const {
  BioPtr keyBio = memBio(out.keyPem);
  PkeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  X509Ptr cert(X509_new());
  if (!key || !cert) {
    error = opensslError("no key for " + imei);
    return false;
  }
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;  // a positive serial number
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_set_version(cert.get(), X509_VERSION_3);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(imei.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(keys_->cert.get()));
  {
    std::lock_guard lock(signing_);
    if (X509_sign(cert.get(), keys_->key.get(), EVP_sha256()) <= 0) {
      error = opensslError("cannot sign the certificate of " + imei);
      return false;
    }
  }
  BioPtr certOut(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(certOut.get(), cert.get()) != 1) {
    error = opensslError("cannot write the identity of " + imei);
    return false;
  }
  out.certPem = bioText(certOut.get());
  return true;
}

bool DeviceCa::holds(const std::string& imei, const Identity& identity) const {
  BioPtr certBio = memBio(identity.certPem);
  BioPtr keyBio = memBio(identity.keyPem);
  X509Ptr cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  PkeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  bool good = false;
  if (cert && key) {
    char cn[64] = "";
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, cn, sizeof cn);
    time_t dayAhead = std::time(nullptr) + time_t{24} * 3600;
    good = imei == cn && X509_check_private_key(cert.get(), key.get()) == 1 &&
           X509_verify(cert.get(), X509_get0_pubkey(keys_->cert.get())) == 1 &&
           X509_cmp_time(X509_get0_notAfter(cert.get()), &dayAhead) > 0;
  }
  ERR_clear_error();
  return good;
}

namespace {

// `text` in `file`, written beside it and renamed over it.
bool writeWhole(const std::filesystem::path& file, const std::string& text, bool secret) {
  std::filesystem::path tmp = file;
  tmp += ".tmp" + std::to_string(::getpid()) + "-" +
         std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, secret ? 0600 : 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(tmp.c_str(), file.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

}  // namespace

bool keptIdentities(const DeviceCa& ca, const std::filesystem::path& pool,
                    const std::vector<std::string>& imeis, int threads, std::vector<Identity>& out,
                    PoolCounts& counts, std::string& error) {
  std::error_code ec;
  std::filesystem::create_directories(pool, ec);
  if (ec) {
    error = "cannot make " + pool.string() + ": " + ec.message();
    return false;
  }
  out.assign(imeis.size(), Identity{});
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::atomic<long> kept{0}, certified{0}, made{0};
  std::mutex errorMutex;
  auto fail = [&](const std::string& why) {
    std::lock_guard lock(errorMutex);
    error = why;
    failed = true;
  };
  std::vector<std::thread> workers;
  for (int t = 0; t < std::max(threads, 1); ++t) {
    workers.emplace_back([&] {
      for (size_t i = next++; i < imeis.size() && !failed; i = next++) {
        const std::string& imei = imeis[i];
        Identity& id = out[i];
        std::filesystem::path keyFile = pool / (imei + ".key");
        std::filesystem::path certFile = pool / (imei + ".crt");
        bool haveKey = readFile(keyFile, id.keyPem) && !id.keyPem.empty();
        if (haveKey) {
          BioPtr keyBio = memBio(id.keyPem);
          haveKey =
              PkeyPtr(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr)) != nullptr;
          ERR_clear_error();
        }
        if (haveKey && readFile(certFile, id.certPem) && ca.holds(imei, id)) {
          ++kept;
          continue;
        }
        std::string why;
        if (haveKey ? !ca.certify(imei, id, why) : !ca.issue(imei, id, why)) {
          fail(why);
          continue;
        }
        ++(haveKey ? certified : made);
        if ((!haveKey && !writeWhole(keyFile, id.keyPem, true)) ||
            !writeWhole(certFile, id.certPem, false)) {
          fail("cannot write the identity of " + imei + " to " + pool.string() + ": " +
               std::strerror(errno));
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  counts.kept = kept;
  counts.certified = certified;
  counts.made = made;
  return !failed;
}

// ---- the certificate server ----

namespace {

constexpr int kWorkers = 4;
constexpr int kIoTimeoutSeconds = 10;
constexpr size_t kMaxRequest = 8192;

SSL_CTX* asCtx(void* p) { return static_cast<SSL_CTX*>(p); }

}  // namespace

// Failures are kept in error_ for ok() to report, not thrown. ctx_ is set before the files are
// loaded, so the destructor frees the context even when loading fails.
CertificateServer::CertificateServer(const std::filesystem::path& cert,
                                     const std::filesystem::path& key) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) {
    error_ = opensslError("no TLS context");
    return;
  }
  ctx_ = ctx;
  // The certificate goes first: OpenSSL then checks the private key against it and rejects a pair
  // that does not match.
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    error_ = opensslError("the certificate server's identity " + cert.string() + " does not load");
    return;
  }
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) error_ = "pipe: " + std::string(strerror(errno));
}

// The byte in the pipe gets the acceptor out of a poll that has no timeout. Both kinds of thread
// are joined before the queue, the listeners and the context are released, so the queue can be
// read here without its lock; connections still waiting in it are closed unanswered.
CertificateServer::~CertificateServer() {
  done_ = true;
  if (wake_[1] >= 0) {
    char one = 1;
    (void)!::write(wake_[1], &one, 1);
  }
  queueReady_.notify_all();
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& w : workers_) w.join();
  for (auto& [fd, site] : queue_) ::close(fd);
  for (Site& s : sites_) {
    if (s.listener >= 0) ::close(s.listener);
  }
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
  if (ctx_ != nullptr) SSL_CTX_free(asCtx(ctx_));
}

bool CertificateServer::ok(std::string& error) const {
  error = error_;
  return error_.empty();
}

int CertificateServer::add(const Identity& identity, const std::string& caPem, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // A port given is the same from one run to the next: one closed a moment ago is taken again.
  int one = 1;
  if (fd >= 0 && port != 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, 16) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return 0;
  }
  sites_.push_back(Site{fd, identity, caPem});
  return ntohs(a.sin_port);
}

void CertificateServer::start() {
  acceptor_ = std::thread([this] { acceptLoop(); });
  for (int i = 0; i < kWorkers; ++i) workers_.emplace_back([this] { workLoop(); });
}

void CertificateServer::acceptLoop() {
  // One listener per module: a poll() over all of them at each connection would cost the fleet a
  // scan of thousands of descriptors three times per module; epoll tells the ready ones only.
  constexpr std::uint64_t kWake = UINT64_MAX;
  int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) return;
  auto watch = [epoll](int fd, std::uint64_t tag) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = tag;
    return ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &e) == 0;
  };
  bool watching = watch(wake_[0], kWake);
  for (size_t i = 0; watching && i < sites_.size(); ++i) watching = watch(sites_[i].listener, i);
  epoll_event ready[64];
  while (watching && !done_) {
    int n = ::epoll_wait(epoll, ready, static_cast<int>(std::size(ready)), -1);
    bool woken = false;
    for (int r = 0; r < n; ++r) {
      std::uint64_t site = ready[r].data.u64;
      if (site == kWake) {
        woken = true;
        continue;
      }
      int fd = ::accept4(sites_[site].listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(queueMutex_);
      queue_.emplace_back(fd, static_cast<size_t>(site));
      queueReady_.notify_one();
    }
    if (woken) break;
  }
  ::close(epoll);
}

void CertificateServer::workLoop() {
  for (;;) {
    std::pair<int, size_t> job;
    {
      std::unique_lock lock(queueMutex_);
      queueReady_.wait(lock, [this] { return done_ || !queue_.empty(); });
      // Stopping takes precedence over queued connections, which are left to the destructor.
      if (done_) return;
      job = queue_.front();
      queue_.pop_front();
    }
    answer(job.first, sites_[job.second]);
    ::close(job.first);
  }
}

// One request on one connection, then the connection is closed; every read and write is bounded
// in time, so that a module that stalls holds a worker for seconds at most.
void CertificateServer::answer(int fd, const Site& site) {
  timeval timeout{kIoTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  SSL* ssl = SSL_new(asCtx(ctx_));
  if (ssl == nullptr) return;
  SSL_set_fd(ssl, fd);
  std::string request;
  if (SSL_accept(ssl) == 1) {
    char buf[1024];
    // The size is tested before each read of up to 1024 bytes, so a request can reach 8191 + 1024
    // = 9215 bytes. One that hits the limit, times out or ends before the blank line gets no reply
    // and is not counted.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < kMaxRequest) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
  }
  if (request.find("\r\n\r\n") != std::string::npos) {
    std::string line = request.substr(0, request.find("\r\n"));
    std::string path;
    // For "GET /a HTTP/1.1" the second space is at index 6, so 6 - 4 = 2 characters give "/a".
    // Other methods leave the path empty and end in the 404 branch; so does a path with a query
    // string, since the match is exact.
    if (line.rfind("GET ", 0) == 0) path = line.substr(4, line.find(' ', 4) - 4);
    const std::string* body = nullptr;
    if (path == "/certificates/orvena/client_cert.pem") body = &site.identity.certPem;
    if (path == "/certificates/orvena/client_key.pem") body = &site.identity.keyPem;
    if (path == "/certificates/orvena/ca_crt.pem") body = &site.caPem;
    std::string reply;
    if (body != nullptr) {
      reply = "HTTP/1.1 200 OK\r\nContent-Type: application/x-pem-file\r\nContent-Length: " +
              std::to_string(body->size()) + "\r\nConnection: close\r\n\r\n" + *body;
      // Counted once the reply is chosen, whether or not the client receives all of it.
      ++served_;
    } else {
      reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      ++refused_;
    }
    size_t off = 0;
    while (off < reply.size()) {
      int n = SSL_write(ssl, reply.data() + off, static_cast<int>(reply.size() - off));
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  ERR_clear_error();
}

}  // namespace fleet
