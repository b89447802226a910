/*
 * Gives a test a live CalDAV server that runs for the lifetime of one object. The constructor
 * writes the certificates and the users file into a temporary folder, forks the server and returns
 * only once the log has told the port, so a finished object can be used at once. request() opens a
 * new connection for each call, verified against the test CA, and make_calendar() and put() only
 * supply its method, body and content type. The log and the storage share the temporary folder,
 * whose object is destroyed after the server has ended.
 */
#pragma once

// A private Radicale CalDAV server for the tests: https on 127.0.0.1 with a certificate of the
// test's own CA (openssl, for 127.0.0.1 and localhost), one htpasswd user (md5), storage in a
// private folder. Started on port 0, stopped by pid.

#include <httplib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "../../platform/tests/test_https_peer.hpp"
#include "kelvanto/base/temp_dir.hpp"

namespace kelvanto::app::testing {

class RadicaleServer {
 public:
  RadicaleServer(const std::string& user, const std::string& password) : user_(user), password_(password) {
    ::signal(SIGPIPE, SIG_IGN);  // a closed connection is an ordinary failure here
    const auto& d = dir_.path();
    ::kelvanto::testing::make_test_certificates(d, "localhost", "IP:127.0.0.1,DNS:localhost");
    // Writes one line of the form user:$apr1$salt$hash. The apr1 scheme is Apache's MD5 variant,
    // which the md5 setting in the server's arguments has to match.
    const std::string users = "printf '%s:%s\\n' '" + user + "' \"$(openssl passwd -apr1 '" + password +
                              "')\" > '" + (d / "users").string() + "'";
    if (std::system(users.c_str()) != 0) throw std::runtime_error("openssl passwd failed");
    const std::string log = (d / "radicale.log").string();
    std::vector<std::string> args{"/usr/bin/python3",
                                  "-m",
                                  "radicale",
                                  "--config",
                                  "",
                                  "--server-hosts",
                                  "127.0.0.1:0",
                                  "--server-ssl",
                                  "True",
                                  "--server-certificate",
                                  (d / "server.pem").string(),
                                  "--server-key",
                                  (d / "server.key").string(),
                                  "--auth-type",
                                  "htpasswd",
                                  "--auth-htpasswd-filename",
                                  (d / "users").string(),
                                  "--auth-htpasswd-encryption",
                                  "md5",
                                  "--storage-filesystem-folder",
                                  (d / "store").string(),
                                  "--logging-level",
                                  "info"};
    // The pointers refer into the strings of args, so args must not change before execv. Building
    // the array ahead of the fork leaves the child with little more than system calls to make.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a test that crashed
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, STDERR_FILENO);
      ::dup2(fd, STDOUT_FILENO);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    // The log names the port once the server listens.
    const std::regex listening(R"(Listening on '\[127\.0\.0\.1\]:(\d+)')");
    // The log is read again from the start every 50 ms. Until the child has created it the stream
    // fails to open, the content is empty and the search simply finds nothing.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(log);
      std::stringstream text;
      text << in.rdbuf();
      std::smatch match;
      const std::string content = text.str();
      if (std::regex_search(content, match, listening)) {
        port_ = std::stoi(match[1]);
        return;
      }
      // With WNOHANG the call returns 0 while the server runs and its pid once it has ended, so a
      // failed start is reported with its log at once instead of after 60 s. An execv that fails
      // ends up here too, through exit code 127.
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("radicale ended: " + content);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("radicale did not start");
  }
  // Waiting after the signal reaps the child and makes sure it has ended before dir_ is destroyed,
  // since members go after this body.
  ~RadicaleServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would signal and wait for the same pid a second time.
  RadicaleServer(const RadicaleServer&) = delete;
  RadicaleServer& operator=(const RadicaleServer&) = delete;

  int port() const { return port_; }
  std::filesystem::path ca_file() const { return dir_.path() / "ca.pem"; }
  std::filesystem::path storage() const { return dir_.path() / "store"; }

  // One request as the user; the status.
  int request(const std::string& method, const std::string& path, const std::string& body,
              const std::string& content_type) {
    httplib::SSLClient client("127.0.0.1", port_);
    client.set_ca_cert_path(ca_file().c_str());
    client.enable_server_certificate_verification(true);
    client.set_basic_auth(user_.c_str(), password_.c_str());
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.body = body;
    req.set_header("Content-Type", content_type);
    req.set_header("Host", "localhost");
    httplib::Response res;
    httplib::Error error = httplib::Error::Success;
    // A negative result is a transport or TLS failure, a positive one an HTTP status. A refused
    // connection, for example, gives -2 from Error::Connection.
    if (!client.send(req, res, error)) return -static_cast<int>(error);
    return res.status;
  }
  // The path decides where the calendar lives; the name is only its display name.
  int make_calendar(const std::string& path, const std::string& name) {
    return request("MKCALENDAR", path,
                   "<?xml version=\"1.0\" encoding=\"utf-8\"?><C:mkcalendar xmlns:D=\"DAV:\" "
                   "xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><D:set><D:prop><D:displayname>" +
                       name + "</D:displayname></D:prop></D:set></C:mkcalendar>",
                   "application/xml");
  }
  int put(const std::string& path, const std::string& ics) {
    return request("PUT", path, ics, "text/calendar");
  }

 private:
  base::TempDir dir_;
  std::string user_;
  std::string password_;
  // Above 0 only while there is a child to end.
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace kelvanto::app::testing
