#pragma once

// A loopback HTTPS server of the tests' own (https_model_server.py), with a CA and a 127.0.0.1
// certificate made by openssl in a private temporary folder. Started on port 0, stopped by pid.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelvanto/base/temp_dir.hpp"

namespace kelvanto::testing {

class HttpsModelServer {
 public:
  HttpsModelServer() {
    const auto q = [](const std::filesystem::path& p) { return "'" + p.string() + "'"; };
    const auto& d = dir_.path();
    std::ofstream(d / "san.ext") << "subjectAltName=IP:127.0.0.1\n";
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    const std::string commands =
        "openssl req -x509" + ec + "-days 2 -subj /CN=kelvanto-test-ca -keyout " + q(d / "ca.key") +
        " -out " + q(d / "ca.pem") + " && openssl req" + ec + "-subj /CN=127.0.0.1 -keyout " +
        q(d / "server.key") + " -out " + q(d / "server.csr") + " && openssl x509 -req -in " +
        q(d / "server.csr") + " -CA " + q(d / "ca.pem") + " -CAkey " + q(d / "ca.key") +
        " -CAcreateserial -days 2 -extfile " + q(d / "san.ext") + " -out " + q(d / "server.pem");
    if (std::system((commands + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("openssl failed");
    std::filesystem::create_directory(d / "serve");
    std::ofstream(d / "requests.log").flush();

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const std::string script = std::string(KELVANTO_SOURCE_DIR) + "/platform/tests/https_model_server.py";
    std::vector<std::string> args{"/usr/bin/python3",          script,
                                  (d / "server.pem").string(), (d / "server.key").string(),
                                  (d / "serve").string(),      (d / "requests.log").string()};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c = 0;
    // The first line is the port; the server prints it once it listens.
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (line.empty()) throw std::runtime_error("the test server did not start");
    port_ = std::stoi(line);
  }
  ~HttpsModelServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  HttpsModelServer(const HttpsModelServer&) = delete;
  HttpsModelServer& operator=(const HttpsModelServer&) = delete;

  // "https://127.0.0.1:PORT" + path, e.g. url("/files/model.bin").
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }
  std::filesystem::path ca_file() const { return dir_.path() / "ca.pem"; }
  // Files put here are served under /files/, /nolength/, /truncated/, /stall/ and /drip/.
  std::filesystem::path serve_dir() const { return dir_.path() / "serve"; }
  void serve(const std::string& name, const std::string& bytes) const {
    std::ofstream(serve_dir() / name, std::ios::binary) << bytes;
  }
  // The paths requested so far, one per line.
  std::string requests() const {
    std::ifstream in(dir_.path() / "requests.log");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  base::TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace kelvanto::testing
