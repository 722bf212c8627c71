// Identities of a fleet's modules: a key and a certificate of its own for every module (its
// common name is the module's IMEI, by which the broker knows it), and the certificate server
// that hands each module its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fleet {

struct Identity {
  std::string certPem;  // signed by the fleet's CA, CN = the IMEI
  std::string keyPem;   // 2048-bit RSA in the traditional "BEGIN RSA PRIVATE KEY" form
};

// The CA that signs the modules' certificates: DIR/ca.crt and DIR/ca.key (the CA the broker
// checks its clients against).
class DeviceCa {
 public:
  DeviceCa();
  ~DeviceCa();
  DeviceCa(const DeviceCa&) = delete;
  DeviceCa& operator=(const DeviceCa&) = delete;

  bool load(const std::filesystem::path& dir, std::string& error);
  const std::string& caPem() const { return caPem_; }
  // A new key and a certificate for `imei`, valid for 30 days; safe from several threads.
  bool issue(const std::string& imei, Identity& out, std::string& error) const;
  // A certificate for `imei` of the key in `out.keyPem`, valid for 30 days; safe from several
  // threads.
  bool certify(const std::string& imei, Identity& out, std::string& error) const;
  // Whether `certPem` is this CA's certificate for `imei` of the key `keyPem`, valid for at
  // least another day.
  bool holds(const std::string& imei, const Identity& identity) const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
  std::string caPem_;
  mutable std::mutex signing_;
};

// What keptIdentities found and made.
struct PoolCounts {
  long kept = 0;       // key and certificate reused as they were
  long certified = 0;  // a kept key given a new certificate (another CA, or one due to expire)
  long made = 0;       // a new key and certificate
};

// Identities for every IMEI, kept in `pool` (POOL/<imei>.key and POOL/<imei>.crt) from one run
// to the next: a key costs about 0.13 s of CPU, a certificate well under a millisecond. A kept
// key is used as long as it loads; its certificate as long as `ca` signed it for that IMEI and
// it holds for another day, else the key is certified anew. What is missing is made on
// `threads` threads and written beside its final name first, so that several fleets may share
// the pool: a reader sees a whole file or none. On failure nothing is promised about `out`.
bool keptIdentities(const DeviceCa& ca, const std::filesystem::path& pool,
                    const std::vector<std::string>& imeis, int threads, std::vector<Identity>& out,
                    PoolCounts& counts, std::string& error);

// An HTTPS server on 127.0.0.1 that serves the three files a module downloads on its first run
// (/certificates/orvena/client_cert.pem, client_key.pem, ca_crt.pem). Every module has a port of
// its own and is given its own certificate and key there, as a certificate server that knows
// each device by where it connects from; anything else is answered 404. A fleet split in shards
// shares one: module i of the whole fleet on a port base plus i.
class CertificateServer {
 public:
  // The server's own certificate and key (for the host the firmware checks, signed by the CA it
  // is built with).
  CertificateServer(const std::filesystem::path& cert, const std::filesystem::path& key);
  ~CertificateServer();
  CertificateServer(const CertificateServer&) = delete;
  CertificateServer& operator=(const CertificateServer&) = delete;

  bool ok(std::string& error) const;
  // A port for one module, serving `identity` and `caPem`: `port`, or any free one when 0;
  // 0 when no socket could be had. All modules are added before start().
  int add(const Identity& identity, const std::string& caPem, int port = 0);
  void start();
  // Files served and requests refused, over all modules.
  long served() const { return served_; }
  long refused() const { return refused_; }

 private:
  struct Site {
    int listener = -1;
    Identity identity;
    std::string caPem;
  };
  void acceptLoop();
  void workLoop();
  void answer(int fd, const Site& site);

  void* ctx_ = nullptr;  // SSL_CTX
  std::string error_;
  std::vector<Site> sites_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> done_{false};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  std::mutex queueMutex_;
  std::condition_variable queueReady_;
  std::deque<std::pair<int, size_t>> queue_;
  std::atomic<long> served_{0};
  std::atomic<long> refused_{0};
};

}  // namespace fleet
