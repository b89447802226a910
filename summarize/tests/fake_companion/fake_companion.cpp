// A scripted stand-in for the summarizer companion (and any other companion that speaks lines
// over its standard streams). It follows the script named by KELVANTO_FAKE_COMPANION_SCRIPT and,
// when KELVANTO_FAKE_COMPANION_RECORD names a folder, records each start in <folder>/start-N/:
//   argv        the arguments, program name first, each followed by a NUL byte
//   env         the environment, each entry followed by a NUL byte
//   pid         its process id
//   request-K   the K-th request exactly as received (a line with its line feed in "--serve"
//               mode, else everything up to the end of standard input)
//   holder-pid  the process id of a grandchild started by "holder"
//
// Script: one action per line; blank lines and lines starting with "#" are skipped. Lines after
// "[start N]" form the script of the N-th start (counted in the record folder); lines before any
// such header serve every start without its own section. The end of a script exits with 0.
//   read               read one request; at the end of input, exit 0
//   reply TEXT         read one request, then write TEXT and a line feed to standard output
//   serve TEXT         reply TEXT to every request until the end of input, then exit 0
//   echo               write every request line back until the end of input, then exit 0
//   out TEXT           TEXT and a line feed to standard output; "out-raw TEXT" without the line feed
//   out-hex HEX        raw bytes to standard output (pairs of hexadecimal digits)
//   out-flood BYTES    BYTES bytes of "o" to standard output, no line feed
//   err TEXT           TEXT and a line feed to standard error
//   err-hex HEX        raw bytes to standard error (pairs of hexadecimal digits)
//   err-repeat N TEXT  N lines "TEXT 1" … "TEXT N" to standard error
//   err-flood BYTES    BYTES bytes of "e" to standard error, no line feed
//   sleep MS           pause
//   exit CODE          end with this status
//   signal NAME        raise a signal: KILL, TERM, SEGV, ABRT or a number
//   close-stdout       close standard output (close-stderr, close-stdin likewise)
//   holder MS          start a grandchild that keeps all three streams open for MS ms
//   escape-holder MS   the same, in a session of its own (out of reach of a group kill)

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

bool serve_mode = false;
std::string record_dir;
int request_count = 0;

void write_fd(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Written aside and renamed, so a reader never sees a file half written.
void record(const std::string& name, const std::string& bytes) {
  if (record_dir.empty()) return;
  const std::string path = record_dir + "/" + name;
  std::ofstream(path + ".part", std::ios::binary) << bytes;
  std::rename((path + ".part").c_str(), path.c_str());
}

// The next request, or nothing at the end of input.
bool read_request(std::string& request) {
  request.clear();
  char c = 0;
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    request += c;
    if (serve_mode && c == '\n') break;
  }
  if (request.empty()) return false;
  record("request-" + std::to_string(++request_count), request);
  return true;
}

void read_or_exit(std::string& request) {
  if (!read_request(request)) std::exit(0);
}

// Claims the next start number in the record folder; 0 without one.
int claim_start() {
  const char* dir = std::getenv("KELVANTO_FAKE_COMPANION_RECORD");
  if (!dir || !*dir) return 0;
  for (int n = 1; n < 10000; ++n) {
    const std::string path = std::string(dir) + "/start-" + std::to_string(n);
    if (::mkdir(path.c_str(), 0700) == 0) {
      record_dir = path;
      return n;
    }
    if (errno != EEXIST) return 0;
  }
  return 0;
}

std::vector<std::string> script_for(int start) {
  const char* path = std::getenv("KELVANTO_FAKE_COMPANION_SCRIPT");
  std::ifstream in(path ? path : "");
  if (!in) {
    std::fprintf(stderr, "fake companion: no script\n");
    std::exit(3);
  }
  std::vector<std::string> shared, own;
  std::vector<std::string>* section = &shared;
  bool found = false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line.starts_with("[start ")) {
      const bool mine = std::atoi(line.c_str() + 7) == start;
      found = found || mine;
      section = mine ? &own : nullptr;
      continue;
    }
    if (section) section->push_back(line);
  }
  return found ? own : shared;
}

int signal_number(const std::string& name) {
  if (name == "KILL") return SIGKILL;
  if (name == "TERM") return SIGTERM;
  if (name == "SEGV") return SIGSEGV;
  if (name == "ABRT") return SIGABRT;
  return std::atoi(name.c_str());
}

std::string from_hex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

void start_holder(int ms, bool escape) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (escape) ::setsid();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    std::_Exit(0);
  }
  record("holder-pid", std::to_string(pid));
}

void run(const std::string& action, const std::string& arg) {
  std::string request;
  if (action == "read") {
    read_or_exit(request);
  } else if (action == "reply") {
    read_or_exit(request);
    write_fd(STDOUT_FILENO, arg + "\n");
  } else if (action == "serve") {
    for (;;) {
      read_or_exit(request);
      write_fd(STDOUT_FILENO, arg + "\n");
    }
  } else if (action == "echo") {
    for (;;) {
      read_or_exit(request);
      write_fd(STDOUT_FILENO, request);
    }
  } else if (action == "out") {
    write_fd(STDOUT_FILENO, arg + "\n");
  } else if (action == "out-raw") {
    write_fd(STDOUT_FILENO, arg);
  } else if (action == "err") {
    write_fd(STDERR_FILENO, arg + "\n");
  } else if (action == "err-hex" || action == "out-hex") {
    write_fd(action == "err-hex" ? STDERR_FILENO : STDOUT_FILENO, from_hex(arg));
  } else if (action == "err-repeat") {
    const auto space = arg.find(' ');
    const int count = std::atoi(arg.c_str());
    const std::string text = space == std::string::npos ? "" : arg.substr(space + 1);
    for (int i = 1; i <= count; ++i) write_fd(STDERR_FILENO, text + " " + std::to_string(i) + "\n");
  } else if (action == "out-flood") {
    write_fd(STDOUT_FILENO, std::string(static_cast<std::size_t>(std::atol(arg.c_str())), 'o'));
  } else if (action == "err-flood") {
    write_fd(STDERR_FILENO, std::string(static_cast<std::size_t>(std::atol(arg.c_str())), 'e'));
  } else if (action == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(arg.c_str())));
  } else if (action == "exit") {
    std::exit(std::atoi(arg.c_str()));
  } else if (action == "signal") {
    const int number = signal_number(arg);
    ::signal(number, SIG_DFL);
    ::raise(number);
  } else if (action == "close-stdout") {
    ::close(STDOUT_FILENO);
  } else if (action == "close-stderr") {
    ::close(STDERR_FILENO);
  } else if (action == "close-stdin") {
    ::close(STDIN_FILENO);
  } else if (action == "holder" || action == "escape-holder") {
    start_holder(std::atoi(arg.c_str()), action == "escape-holder");
  } else {
    std::fprintf(stderr, "fake companion: unknown action %s\n", action.c_str());
    std::exit(3);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  serve_mode = argc == 2 && std::strcmp(argv[1], "--serve") == 0;
  const int start = claim_start();
  std::string args, env;
  for (int i = 0; i < argc; ++i) (args += argv[i]) += '\0';
  for (char** entry = environ; *entry; ++entry) (env += *entry) += '\0';
  record("argv", args);
  record("env", env);
  record("pid", std::to_string(::getpid()));
  for (const auto& line : script_for(start)) {
    const auto space = line.find(' ');
    run(line.substr(0, space), space == std::string::npos ? "" : line.substr(space + 1));
  }
  return 0;
}
