#pragma once

// A loopback HTTPS server of the tests' own (https_model_server.py), with a CA and a 127.0.0.1
// certificate made by openssl in a private temporary folder. Started on port 0, stopped by pid.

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
#include "kelvanto_test_paths.hpp"
#include "test_https_peer.hpp"

namespace kelvanto::testing {

class HttpsModelServer {
 public:
  HttpsModelServer() {
    const auto& d = dir_.path();
    make_test_certificates(d);
    std::filesystem::create_directory(d / "serve");
    std::ofstream(d / "requests.log").flush();

    const std::string script = std::string(KELVANTO_SOURCE_DIR) + "/platform/tests/https_model_server.py";
    port_ = start_port_printing_peer(
        {"/usr/bin/python3", script, (d / "server.pem").string(), (d / "server.key").string(),
         (d / "serve").string(), (d / "requests.log").string()},
        pid_);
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
