#pragma once

// What the tests' loopback HTTPS peers share: a CA and a server certificate made by openssl in a
// private folder, and a peer program started without a shell that prints its port on its first line.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvanto::testing {

// Writes ca.pem and ca.key (an EC CA), and server.pem and server.key (signed by it for
// `common_name` with `alt_names`, e.g. "IP:127.0.0.1,DNS:localhost"), into `dir`.
inline void make_test_certificates(const std::filesystem::path& dir,
                                   const std::string& common_name = "127.0.0.1",
                                   const std::string& alt_names = "IP:127.0.0.1") {
  const auto q = [](const std::filesystem::path& p) { return "'" + p.string() + "'"; };
  std::ofstream(dir / "san.ext") << "subjectAltName=" << alt_names << "\n";
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
  const std::string commands =
      "openssl req -x509" + ec + "-days 2 -subj /CN=kelvanto-test-ca -keyout " + q(dir / "ca.key") +
      " -out " + q(dir / "ca.pem") + " && openssl req" + ec + "-subj /CN=" + common_name + " -keyout " +
      q(dir / "server.key") + " -out " + q(dir / "server.csr") + " && openssl x509 -req -in " +
      q(dir / "server.csr") + " -CA " + q(dir / "ca.pem") + " -CAkey " + q(dir / "ca.key") +
      " -CAcreateserial -days 2 -extfile " + q(dir / "san.ext") + " -out " + q(dir / "server.pem");
  if (std::system(("(" + commands + ") >/dev/null 2>&1").c_str()) != 0)
    throw std::runtime_error("openssl failed");
}

// Starts `args` (a full path first) and reads the port it prints once it listens; `pid` is set
// before the wait, so the caller stops the peer even when it never printed one. With
// `dies_with_starter` the peer is killed when the thread that started it ends.
inline int start_port_printing_peer(std::vector<std::string> args, pid_t& pid,
                                    bool dies_with_starter = false) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid = ::fork();
  if (pid == 0) {
    if (dies_with_starter) ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(out[1], STDOUT_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  if (line.empty()) throw std::runtime_error(args[1] + " did not start");
  return std::stoi(line);
}

}  // namespace kelvanto::testing
