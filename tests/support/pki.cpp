// The test PKI, made with the openssl command under a file lock.
#include "pki.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "child_process.h"

namespace vmtest {

namespace {

namespace fs = std::filesystem;

// Bumped whenever the files made change, so that an older PKI in a build tree is not reused.
constexpr const char* kLayout = "pki-v2";

void writeText(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

void shareWithOthers(const fs::path& p) { ::chmod(p.c_str(), fs::is_directory(p) ? 0755 : 0644); }

// Runs openssl with `args`; its output goes to dir/openssl.log, which a failure names.
void openssl(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  fs::path log = dir / "openssl.log";
  pid_t pid = spawn(args, log);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    std::string command;
    for (const auto& a : args) command += a + " ";
    throw std::runtime_error("test PKI: `" + command + "` failed, see " + log.string());
  }
}

std::string serial() {
  std::random_device rd;
  char text[32];
  std::snprintf(text, sizeof text, "0x%08x%08x", rd() & 0x7fffffffu, rd());
  return text;
}

const char* kRequestConfig =
    "[req]\n"
    "distinguished_name = dn\n"
    "[dn]\n"
    "[ca]\n"
    "basicConstraints = critical,CA:TRUE\n"
    "keyUsage = critical,keyCertSign,cRLSign\n"
    "subjectKeyIdentifier = hash\n";

std::string in(const fs::path& dir, const std::string& name) { return (dir / name).string(); }

void newKey(const fs::path& dir, const std::string& name) {
  openssl(dir, {"genrsa", "-traditional", "-out", in(dir, name), "2048"});
}

void newCa(const fs::path& dir, const std::string& name, const std::string& subject) {
  newKey(dir, name + ".key");
  openssl(dir, {"req", "-x509", "-new", "-key", in(dir, name + ".key"), "-sha256", "-days", "3650",
                "-subj", subject, "-config", in(dir, "req.cnf"), "-extensions", "ca", "-out",
                in(dir, name + ".crt")});
}

// A certificate for the key `key` signed by the CA, with the extensions given. It appears under
// its name only once complete.
void newLeaf(const fs::path& dir, const std::string& name, const std::string& key,
             const std::string& subject, const std::string& extensions) {
  writeText(dir / (name + ".ext"), "[leaf]\n" + extensions);
  openssl(dir, {"req", "-new", "-key", in(dir, key), "-subj", subject, "-config",
                in(dir, "req.cnf"), "-out", in(dir, name + ".csr")});
  openssl(dir, {"x509", "-req", "-in", in(dir, name + ".csr"), "-CA", in(dir, "ca.crt"), "-CAkey",
                in(dir, "ca.key"), "-set_serial", serial(), "-days", "3650", "-sha256", "-extfile",
                in(dir, name + ".ext"), "-extensions", "leaf", "-out", in(dir, name + ".crt.new")});
  fs::rename(dir / (name + ".crt.new"), dir / (name + ".crt"));
}

// Holds an exclusive lock on dir/.lock for the life of the object: the processes of one test run
// make the files one at a time.
class DirLock {
 public:
  explicit DirLock(const fs::path& dir) {
    fd_ = ::open((dir / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0)
      throw std::runtime_error("cannot lock " + dir.string());
  }
  ~DirLock() { ::close(fd_); }
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;

 private:
  int fd_ = -1;
};

void shareAll(const fs::path& dir) {
  shareWithOthers(dir);
  for (const auto& entry : fs::directory_iterator(dir)) shareWithOthers(entry.path());
}

}  // namespace

const Pki& Pki::shared() {
#ifdef TEST_PKI_DIR
  static const Pki pki(fs::path(TEST_PKI_DIR) / kLayout);
#else
  static const Pki pki(fs::temp_directory_path() / "tracker-test" / kLayout);
#endif
  return pki;
}

Pki::Pki(fs::path dir) : dir_(std::move(dir)) { make(); }

void Pki::make() const {
  fs::create_directories(dir_);
  // Folders made here must let a peer running as another user reach the files.
  for (const fs::path& p : {dir_.parent_path(), dir_}) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && st.st_uid == ::geteuid()) {
      ::chmod(p.c_str(), (st.st_mode & 07777) | 0555);
    }
  }
  DirLock lock(dir_);
  if (fs::exists(dir_ / "complete")) return;
  writeText(dir_ / "req.cnf", kRequestConfig);
  newCa(dir_, "ca", "/O=Tracker Test PKI/OU=Virtual module tests/CN=Tracker Test Root CA");
  newCa(dir_, "other-ca", "/O=Unrelated Test PKI/OU=Virtual module tests/CN=Unrelated Root CA");
  newKey(dir_, "server.key");
  const char* client =
      "basicConstraints = critical,CA:FALSE\n"
      "keyUsage = critical,digitalSignature,keyEncipherment\n"
      "extendedKeyUsage = clientAuth\n"
      "authorityKeyIdentifier = keyid\n";
  // Clients are known to the broker by their common name: a device's is its IMEI.
  for (const auto& [name, cn] : {std::pair{"device", "356938035643809"},
                                 {"other-device", "356938035643817"},
                                 {"hub", "hub"}}) {
    newKey(dir_, std::string(name) + ".key");
    newLeaf(dir_, name, std::string(name) + ".key",
            std::string("/O=Tracker Test PKI/OU=Virtual module tests/CN=") + cn, client);
  }
  shareAll(dir_);
  writeText(dir_ / "complete", "");
}

Pki::ServerFiles Pki::server(const std::string& host) const {
  ServerFiles files{dir_ / ("server-" + host + ".crt"), dir_ / "server.key"};
  DirLock lock(dir_);
  if (fs::exists(files.cert)) return files;
  std::string name = "server-" + host;
  newLeaf(dir_, name, "server.key", "/O=Tracker Test PKI/OU=Virtual module tests/CN=" + host,
          "basicConstraints = critical,CA:FALSE\n"
          "keyUsage = critical,digitalSignature,keyEncipherment\n"
          "extendedKeyUsage = serverAuth\n"
          "subjectAltName = DNS:" +
              host +
              "\n"
              "authorityKeyIdentifier = keyid\n");
  shareAll(dir_);
  return files;
}

std::string Pki::read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace vmtest
