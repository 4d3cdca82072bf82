/*
 * Makes a throwaway certificate authority and a server certificate by running the openssl
 * command-line tool in a temporary directory. The steps depend on one another through files there:
 * the authority comes first, then the server's key and signing request, then the signature that
 * joins them. The three PEM texts that callers need are read into memory before the directory is
 * removed, so the authority's private key is not handed out.
 */
#include "test_certificates.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavoro::testing {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& text) {
  // The temporary stream is flushed and closed at the end of this statement, so the next openssl
  // command sees the whole file.
  std::ofstream(path, std::ios::binary) << text;
}

// A directory of its own for one set of files, removed when the set is done.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "tavoro-tls-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, which is why the pattern is a mutable
    // string.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary dir");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // A copy would remove the same directory a second time, possibly while the other object still
  // uses it.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  [[nodiscard]] fs::path operator/(const char* name) const { return path_ / name; }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Runs one openssl command inside `dir`; its output goes to a log that a failure reports.
void run_openssl(const ScratchDir& dir, const std::string& arguments) {
  const auto log = dir / "openssl.log";
  const std::string command =
      "cd '" + dir.path().string() + "' && openssl " + arguments + " >'" + log.string() + "' 2>&1";
  // The log is read while the exception is being built, before unwinding destroys the directory.
  // Each command truncates it, so it holds the output of the failing one alone.
  if (std::system(command.c_str()) != 0)
    throw std::runtime_error("openssl " + arguments + " failed: " + read_file(log));
}

constexpr const char* kEcKey = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -noenc";

}  // namespace

TestCertificates make_test_certificates() {
  ScratchDir dir;
  run_openssl(dir, std::string("req -x509 ") + kEcKey +
                       " -keyout ca.key -out ca.pem -days 1 -subj /CN=tavoro-test-ca"
                       " -addext basicConstraints=critical,CA:TRUE"
                       " -addext keyUsage=critical,keyCertSign,cRLSign");
  run_openssl(dir, std::string("req ") + kEcKey +
                       " -keyout server.key -out server.csr -subj /CN=localhost");
  // The extensions go in a file of their own because x509 -req does not by default take them from
  // the request.
  write_file(dir / "server.ext",
             "basicConstraints=CA:FALSE\n"
             "keyUsage=critical,digitalSignature\n"
             "extendedKeyUsage=serverAuth\n"
             "subjectAltName=DNS:localhost,DNS:tx.test,IP:127.0.0.1\n");
  run_openssl(dir,
              "x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
              " -out server.pem -days 1 -extfile server.ext");
  return TestCertificates{read_file(dir / "ca.pem"), read_file(dir / "server.pem"),
                          read_file(dir / "server.key")};
}

}  // namespace tavoro::testing
