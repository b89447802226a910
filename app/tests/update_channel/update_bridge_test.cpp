// The update commands through the real program against a loopback HTTPS update service, with
// releases signed by Debian's minisign and bundles laid out by scripts/make-bundle.sh.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <map>

#include "../../../platform/tests/peak_memory.hpp"
#include "../program_harness.hpp"
#include "kelvanto/base/sha256.hpp"
#include "kelvanto_test_paths.hpp"
#include "update_fixtures.hpp"

namespace kelvanto::app::update_channel {
namespace {

namespace fs = std::filesystem;
using ::kelvanto::app::testing::Program;
using ::kelvanto::app::testing::ProgramEnvironment;
using nlohmann::json;
using testing::Entry;
using testing::file;
using testing::make_archive;
using testing::SigningKey;
using testing::small_bundle;

// Gives the recording test a default input, so capture can start on a machine with no microphone.
// The test writes it to a file and names that file in KELVANTO_TEST_AUDIO.
constexpr std::string_view kFakeAudio = R"({
  "devices": [{"id": 0, "name": "Fake Mic", "input": true, "format": {"rate": 16000, "channels": 1, "sample": "F32"},
               "signal": {"kind": "constant", "value": 0.2}, "pacing": "realtime", "chunk": 320}],
  "default_input": 0})";

// What the suite shares: a test CA and the service's certificate, three keys, and the bundle
// laid out from this build tree.
struct Shared {
  base::TempDir dir;
  fs::path ca, cert, key;
  // current and next are handed to the program through its environment. stranger is never handed
  // over, so a release signed with it has to be refused.
  SigningKey current, next, stranger;
  fs::path bundle;  // dist/Kelvanto.app, version 0.1.0
};
// Valid only between SetUpTestSuite and TearDownTestSuite. Tests read it and write their own files
// under the fixture's dir instead.
Shared* shared = nullptr;

// path -> kind, mode and content hash, for "as before, byte for byte".
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> tree;
  // A missing root gives an empty map, not an exception from the iterator.
  if (!fs::exists(root)) return tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // lstat describes a symbolic link itself, where stat would describe its target and hide that
    // the entry is a link.
    struct stat info {};
    ::lstat(entry.path().c_str(), &info);
    // st_mode holds both the file type and the permission bits, so a lost execute bit makes two
    // trees differ even when their contents agree.
    std::string value = std::to_string(info.st_mode);
    if (S_ISREG(info.st_mode)) value += " " + base::sha256_hex(testing::slurp(entry.path()));
    // Keys are relative to the root so that trees in different places can be compared, such as the
    // installed bundle and the release it came from.
    tree[fs::relative(entry.path(), root).string()] = value;
  }
  return tree;
}

// Looks at direct children only and returns full paths. The folder must exist, because
// directory_iterator throws otherwise. Iteration order is unspecified, so callers compare the list
// only where at most one name is expected.
std::vector<std::string> staging_folders(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().starts_with(".kelvanto-update-"))
      names.push_back(entry.path().string());
  return names;
}

// The certificates, keys and made bundle are built once for the suite, while each test gets its
// own folder, service process and port. Nothing a test installs or offers reaches the next one.
class UpdateBridgeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared = new Shared();
    const auto d = shared->dir.path();
    shared->ca = d / "ca.pem";
    shared->cert = d / "service.pem";
    shared->key = d / "service.key";
    // Used for both the CA and the service key. With -nodes the keys are stored without a
    // passphrase, so openssl does not stop to ask for one.
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    // Three steps joined by && so that a failure stops the chain: a self-signed CA, a signing
    // request for the service, then the service certificate signed by that CA. The san.ext file is
    // needed because the program connects to an IP address, and TLS clients match that against the
    // subjectAltName entry.
    testing::run("cd '" + d.string() + "' && openssl req -x509" + ec +
                 "-keyout ca.key -out ca.pem -days 2 -subj /CN=Test-CA 2>/dev/null" + " && openssl req" + ec +
                 "-keyout service.key -out service.csr -subj /CN=127.0.0.1 2>/dev/null" +
                 " && printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext && openssl x509 -req -in service.csr "
                 "-CA ca.pem"
                 " -CAkey ca.key -CAcreateserial -out service.pem -days 2 -extfile san.ext 2>/dev/null");
    shared->current = SigningKey::make(d, "current");
    shared->next = SigningKey::make(d, "next");
    shared->stranger = SigningKey::make(d, "stranger");
    // The bundle is made from the build tree once and then treated as a master copy: start() and
    // the tests copy it before changing anything.
    testing::run(std::string(KELVANTO_SOURCE_DIR) + "/scripts/make-bundle.sh '" + KELVANTO_BUILD_DIR + "' '" +
                 (d / "dist").string() + "' >/dev/null");
    shared->bundle = d / "dist" / "Kelvanto.app";
  }
  static void TearDownTestSuite() {
    delete shared;
    shared = nullptr;
  }

  void SetUp() override {
    // The service is given this folder as its argument, so it is created before the fork.
    fs::create_directories(service());
    int out[2];
    // O_CLOEXEC closes both pipe ends when Python is executed. The copy that dup2 puts on standard
    // output does not inherit the flag, so it stays open for the port line.
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    service_pid = fork();
    if (service_pid == 0) {
      dup2(out[1], STDOUT_FILENO);
      const std::string script = std::string(KELVANTO_TEST_DIR) + "/tests/update_channel/update_service.py";
      execl("/usr/bin/python3", "python3", script.c_str(), service().c_str(), shared->cert.c_str(),
            shared->key.c_str(), nullptr);
      // Reached only if execl fails. _exit leaves without running the test program's exit handlers
      // in the child, and the parent then reads an empty line and fails the assertion below.
      _exit(127);
    }
    // The parent must drop its own write end. Otherwise a service that dies before printing would
    // never produce end of file, and the read loop would hang.
    close(out[1]);
    std::string line;
    char c = 0;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    // The service prints a line such as "port 43127" and substr(5) leaves "43127". Waiting for
    // this line also means no test runs before the service has announced its port.
    ASSERT_TRUE(line.starts_with("port ")) << line;
    port = std::stoi(line.substr(5));
  }
  void TearDown() override {
    // service_pid is still -1 if SetUp stopped before the fork or the fork failed. kill(-1,
    // SIGKILL) would signal every process this user may signal, so the guard must stay.
    if (service_pid > 0) {
      kill(service_pid, SIGKILL);
      // Reaps the killed child so that it does not stay behind as a zombie.
      waitpid(service_pid, nullptr, 0);
    }
  }

  // Tests and the service talk through files here: the tests write answers, the artifact and
  // control files such as hold, and read back the request log.
  fs::path service() const { return dir.path() / "service"; }
  fs::path opt() const { return dir.path() / "opt"; }
  fs::path installed() const { return opt() / "Kelvanto.app"; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  std::string artifact_url(const std::string& version) const {
    return "https://" + host() + "/v1/artifacts/" + version + "/linux/x86_64/Kelvanto-update.app.tar.gz";
  }

  // The service offers `version` with this archive and signature.
  json offer(const std::string& archive, const std::string& signature, const std::string& version = "0.2.0",
             const std::string& check_file = "check") {
    // Holds just the five fields these tests treat as the minimum. The object is returned so that
    // a test can alter it and serve it again through answer_check.
    json metadata{{"version", version},
                  {"target", "linux"},
                  {"arch", "x86_64"},
                  {"url", artifact_url(version)},
                  {"signature", signature}};
    // There is one artifact file whatever the version, so a later offer replaces the archive of an
    // earlier one.
    testing::spill(service() / "artifact", archive);
    answer_check(200, metadata.dump(), check_file);
    return metadata;
  }
  void answer_check(int status, const std::string& body, const std::string& check_file = "check") {
    // The first line is the status and the rest is the body, so answer_check(204, "") writes "204"
    // and a newline. Tests use the name check-1 for the answer the first check should get when
    // later ones must differ.
    testing::spill(service() / check_file, std::to_string(status) + "\n" + body);
  }

  ProgramEnvironment environment() const {
    // Data, vault and home all point into the test's own folder, which keeps runs apart from each
    // other and from the user's files. The remaining variables direct the program to the loopback
    // service, the test keys and the test CA.
    return {{{"XDG_DATA_HOME", (dir.path() / "data").string()},
             {"KELVANTO_VAULT", (dir.path() / "vault").string()},
             {"HOME", (dir.path() / "home").string()},
             {"KELVANTO_TEST_UPDATE_HOST", host()},
             {"KELVANTO_TEST_UPDATE_KEY", shared->current.public_text},
             {"KELVANTO_TEST_UPDATE_NEXT_KEY", shared->next.public_text},
             {"KELVANTO_TEST_CA_FILE", shared->ca.string()}},
            std::nullopt};
  }

  // The program run from the build tree, or from a copy of the made bundle under opt/.
  std::unique_ptr<Program> start(ProgramEnvironment env, bool from_bundle = true) {
    if (from_bundle) {
      // Copied only when absent, so a second start within a test runs whatever the first one left
      // installed. A test that needs the old version again must remove opt() first.
      if (!fs::exists(installed())) {
        fs::create_directories(opt());
        testing::run("cp -a '" + shared->bundle.string() + "' '" + opt().string() + "/'");
      }
      env.binary = installed() / "Contents/MacOS/kelvanto";
    }
    auto program = std::make_unique<Program>(env);
    EXPECT_TRUE(program->wait_for_bridge()) << program->error_output();
    return program;
  }

  static std::string error_of(const json& reply) {
    // A reply without an error becomes text that includes the whole reply, so an unexpected
    // success shows up in the failed comparison instead of throwing on a missing key.
    return reply.contains("error") ? reply["error"].get<std::string>() : "no error: " + reply.dump();
  }

  base::TempDir dir;
  pid_t service_pid = -1;
  int port = 0;
};

TEST_F(UpdateBridgeTest, CheckReportsOnlyWhatPassesValidation) {
  auto program = start(environment(), /*from_bundle=*/false);
  answer_check(204, "");
  EXPECT_EQ(program->invoke("check_for_update"), json({{"ok", nullptr}}));
  const auto requests = testing::slurp(service() / "requests");
  // Comparing the whole log, not searching it, also shows that one check sends exactly one
  // request.
  EXPECT_EQ(requests, "/v1/updates/linux/x86_64/0.1.0 application/json\n");

  // The archive is empty and the signature does not belong to it, yet the release is reported: a
  // check validates the metadata only, and the archive matters at install time.
  auto metadata = offer("", "c2ln", "0.2.0-rc.1");
  metadata["notes"] = "Better notes";
  // Chosen to show how the date is rewritten: hour 09 becomes 9, .250 becomes .25, and the offset
  // +02:00 is kept but gains seconds, +02:00:00.
  metadata["pub_date"] = "2025-03-04T09:30:00.250+02:00";
  answer_check(200, metadata.dump());
  EXPECT_EQ(
      program->invoke_ordered("check_for_update").dump(),
      R"({"ok":{"version":"0.2.0-rc.1","notes":"Better notes","published_at":"2025-03-04 9:30:00.25 +02:00:00"}})");
  offer("", "c2ln", "0.2.0");
  EXPECT_EQ(program->invoke_ordered("check_for_update").dump(),
            R"({"ok":{"version":"0.2.0","notes":null,"published_at":null}})");

  struct Case {
    const char* name;
    std::function<void(json&)> change;
    std::string message;
  };
  const std::string outside = "The update artifact URL is outside the fixed production origin.";
  // Each change spoils one thing in an otherwise valid offer, so the message can be tied to that
  // change. In the first case 0.1.0-rc.1 sorts before 0.1.0 under semantic versioning, so it
  // counts as older than what is installed.
  const std::vector<Case> cases{
      {"pre-release of the installed version", [](json& m) { m["version"] = "0.1.0-rc.1"; },
       "The update was rejected because it is not newer than this installation."},
      {"user name",
       [&](json& m) {
         m["url"] = "https://user@" + host() + m["url"].get<std::string>().substr(8 + host().size());
       },
       outside},
      {"fragment", [](json& m) { m["url"] = m["url"].get<std::string>() + "#"; }, outside},
      {"extra key", [](json& m) { m["size"] = 10; }, "The update metadata contains an undocumented field."},
      {"bad date", [](json& m) { m["pub_date"] = "2025-03-04"; },
       "The signed update check failed: the update metadata `pub_date` is not an RFC 3339 date"},
      {"no url", [](json& m) { m.erase("url"); },
       "The signed update check failed: the update metadata has no `url` string"},
  };
  for (const auto& c : cases) {
    // Built afresh for every case, so the change made by one does not carry over into the next.
    json changed = offer("", "c2ln", "0.2.0");
    c.change(changed);
    answer_check(200, changed.dump());
    EXPECT_EQ(error_of(program->invoke("check_for_update")), c.message) << c.name;
  }
  answer_check(500, "");
  EXPECT_EQ(
      error_of(program->invoke("check_for_update")),
      "The signed update check failed: the update service answered with status: 500 Internal Server Error");

  // A reply far larger than metadata is refused as it arrives; one just under the cap is read
  // without building its nesting, and refused.
  const auto peak = [&] { return platform::testing::peak_rss_kib(program->pid()); };
  // The peak is a high-water mark that never falls, so it is read once before the large replies
  // and once after them.
  const auto before = peak();
  // This is 1,048,575 bytes, one below 1 MiB, so the reply passes the size limit and it is the
  // nesting limit that refuses it.
  answer_check(200, std::string((1 << 20) - 1, '['));
  EXPECT_EQ(error_of(program->invoke("check_for_update")),
            "The signed update check failed: the update metadata nests deeper than 16 levels");
  json deep = offer("", "c2ln", "0.2.0");
  // Small, well-formed JSON this time: 17 arrays inside the metadata object, past the limit of 16
  // levels. It shows that the limit does not depend on the reply being broken or huge.
  deep["notes"] = json::parse(std::string(17, '[') + std::string(17, ']'));
  answer_check(200, deep.dump());
  EXPECT_EQ(error_of(program->invoke("check_for_update")),
            "The signed update check failed: the update metadata nests deeper than 16 levels");
  // 20 MiB of the same character. The size message, not the nesting one, is expected here.
  answer_check(200, std::string(20 << 20, '['));
  EXPECT_EQ(error_of(program->invoke("check_for_update")),
            "The signed update check failed: the update metadata is larger than 1 MiB");
  EXPECT_LT(peak() - before, 64 * 1024) << "KiB more at the peak, from " << before;
}

TEST_F(UpdateBridgeTest, EmptyOrBlankKeysMakeUpdatesUnavailable) {
  struct Case {
    std::string current, next, message;
  };
  // Whitespace counts as missing. The second case lacks both keys and expects the message for the
  // current one, which fixes the order in which they are checked.
  for (const auto& c :
       std::vector<Case>{{"", shared->next.public_text,
                          "Updates are unavailable in this build (current signing key missing)."},
                         {" \t ", "", "Updates are unavailable in this build (current signing key missing)."},
                         {shared->current.public_text, "  ",
                          "Updates are unavailable in this build (next signing key missing)."}}) {
    auto env = environment();
    env.variables["KELVANTO_TEST_UPDATE_KEY"] = c.current;
    env.variables["KELVANTO_TEST_UPDATE_NEXT_KEY"] = c.next;
    auto program = start(env, /*from_bundle=*/false);
    EXPECT_EQ(error_of(program->invoke("check_for_update")), c.message);
    EXPECT_EQ(error_of(program->invoke("install_update")), c.message);
  }
  // No request was logged by any of the three programs, so the missing key is noticed before the
  // service is contacted.
  EXPECT_FALSE(fs::exists(service() / "requests"));
}

TEST_F(UpdateBridgeTest, FromTheBuildTreeTheReleaseIsVerifiedThenRefused) {
  auto program = start(environment(), /*from_bundle=*/false);
  const auto archive = make_archive(small_bundle("0.2.0"));
  offer(archive, shared->current.sign(archive));
  EXPECT_EQ(error_of(program->invoke("install_update")),
            "Updates require Kelvanto to run from an installed .app bundle.");
  // The refusal comes late: the archive was requested although a program outside a bundle cannot
  // install it.
  EXPECT_NE(testing::slurp(service() / "requests")
                .find("/v1/artifacts/0.2.0/linux/x86_64/Kelvanto-update.app.tar.gz "
                      "application/octet-stream"),
            std::string::npos);
  answer_check(204, "");
  EXPECT_EQ(error_of(program->invoke("install_update")), "No newer update is available.");
}

TEST_F(UpdateBridgeTest, InstallsTheMadeBundleAndTheNewProgramStartsFromTheSamePath) {
  // The made bundle as version 0.2.0, packed by tar.
  const auto release = dir.path() / "release";
  testing::run("mkdir -p '" + release.string() + "' && cp -a '" + shared->bundle.string() + "' '" +
               release.string() + "/'");
  // Only the property list changes. The binary is still the real program, which is why it can be
  // started from the installed path at the end.
  testing::spill(release / "Kelvanto.app/Contents/Info.plist", testing::info_plist("0.2.0"));
  testing::run("tar -C '" + release.string() + "' -czf '" + (dir.path() / "full.tar.gz").string() +
               "' Kelvanto.app");
  const auto full_release = testing::slurp(dir.path() / "full.tar.gz");
  // Started before the leftover folders are made, because a starting program also clears such
  // folders and the install would then have nothing to remove.
  auto program = start(environment());
  // What an earlier install left goes with this one; the folder of another copy's install under
  // way (held locked) stays until it is let go.
  for (const char* name : {".kelvanto-update-Stale1", ".kelvanto-update-Held01"})
    testing::spill(opt() / name / "Kelvanto.app/Contents/Info.plist", testing::info_plist("0.1.0"));
  // flock belongs to this open file description, so the program's own attempt to lock the folder
  // conflicts with it until the descriptor is closed.
  const int held = ::open((opt() / ".kelvanto-update-Held01").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  offer(full_release, shared->current.sign(full_release));
  EXPECT_EQ(program->invoke_ordered("install_update").dump(), R"({"ok":{"version":"0.2.0"}})");
  // Compares modes as well as contents, so an unpack that lost permissions would fail here.
  EXPECT_EQ(snapshot(installed()), snapshot(release / "Kelvanto.app"));
  EXPECT_EQ(staging_folders(opt()), std::vector<std::string>{(opt() / ".kelvanto-update-Held01").string()});
  ::close(held);
  // The running program follows its moved file, and a second install by it works the same way.
  EXPECT_EQ(program->invoke_ordered("install_update").dump(), R"({"ok":{"version":"0.2.0"}})");
  // The folder kept by the first install is gone now that its lock has been released.
  EXPECT_EQ(staging_folders(opt()), std::vector<std::string>{});
  EXPECT_EQ(program->invoke("quit_app"), json({{"ok", nullptr}}));
  program->wait_for_exit();

  ProgramEnvironment env = environment();
  env.binary = installed() / "Contents/MacOS/kelvanto";
  Program again(env);
  EXPECT_TRUE(again.wait_for_bridge()) << again.error_output();
}

TEST_F(UpdateBridgeTest, FailedInstallsLeaveTheInstalledBundleAsItWas) {
  auto program = start(environment());
  // Taken once for all cases. They share one program and one installed bundle, so each failed
  // install must also leave the program able to attempt the next.
  const auto before = snapshot(installed());
  const auto good = make_archive(small_bundle("0.2.0"));
  // Puts the extra entry after a complete valid bundle, so the refusal has to come from that entry
  // and not from something missing.
  auto with = [](Entry extra) {
    auto entries = small_bundle("0.2.0");
    entries.push_back(std::move(extra));
    return make_archive(entries);
  };
  auto prefixed = small_bundle("0.2.0");
  // Turns "Kelvanto.app/Contents" into "./Kelvanto.app/Contents". Both name the same place on
  // disk, but the archive is still refused.
  for (auto& entry : prefixed) entry.path = "./" + entry.path;
  const std::string failed = "The signed update check failed: ";
  const std::string root = "The signed update archive must contain exactly one Kelvanto.app root.";
  const std::string special = "The signed update archive contains a link or special filesystem entry.";
  const std::string missing = "The signed update archive does not contain Kelvanto.app.";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string message;
  };
  const auto& current = shared->current;
  // The first three cases fail on the signature. The archive cases further down are correctly
  // signed with the current key, so they get past that test and must be refused for their layout
  // or version.
  const std::vector<Case> cases{
      {"stranger's key", [&] { offer(good, shared->stranger.sign(good)); },
       failed + "the signature was made with a different key"},
      {"changed archive", [&] { offer(good + "x", current.sign(good)); },
       failed + "the signature was made with a different key"},
      {"foreign signature", [&] { offer(good, current.sign(make_archive(small_bundle("0.3.0")))); },
       failed + "the signature was made with a different key"},
      {"404",
       [&] {
         offer(good, current.sign(good));
         testing::spill(service() / "artifact-status", "404");
       },
       failed + "Download request failed with status: 404 Not Found"},
      {"release changed between checks",
       [&] {
         // A release signed with the next key goes through a second check whose answer must match
         // the first. The notes field appears only in the later answer, so the install must stop.
         auto first = offer(good, shared->next.sign(good));
         answer_check(200, first.dump(), "check-1");
         first["notes"] = "changed";
         answer_check(200, first.dump());
       },
       "The update changed while its signature was checked."},
      {"nothing on the second check",
       [&] {
         offer(good, shared->next.sign(good), "0.2.0", "check-1");
         answer_check(204, "");
       },
       "The update changed while its signature was checked."},
      {"symlink",
       [&] {
         auto a = with({"Kelvanto.app/Contents/l", AE_IFLNK, 0777, {}, "/etc/passwd"});
         offer(a, current.sign(a));
       },
       special},
      {"hard link",
       [&] {
         // make_archive writes a regular entry with a link target as a hard link. It is refused
         // although the target lies inside the bundle.
         auto a = with({"Kelvanto.app/h", AE_IFREG, 0644, {}, "Kelvanto.app/Contents/Info.plist"});
         offer(a, current.sign(a));
       },
       special},
      {"fifo",
       [&] {
         auto a = with({"Kelvanto.app/f", AE_IFIFO, 0644, {}, {}});
         offer(a, current.sign(a));
       },
       special},
      {"dot-slash",
       [&] {
         auto a = make_archive(prefixed);
         offer(a, current.sign(a));
       },
       root},
      {"second root",
       [&] {
         auto a = with(file("Evil.app/x", "x"));
         offer(a, current.sign(a));
       },
       root},
      {"dot-dot",
       [&] {
         // Unpacked in a staging folder under opt/, this path would climb out of the bundle, the
         // staging folder and opt/, and land at "escaped" in the test's folder. The loop below
         // looks for it there.
         auto a = with(file("Kelvanto.app/../../../escaped", "x"));
         offer(a, current.sign(a));
       },
       root},
      {"plain-file root",
       [&] {
         auto a = make_archive({file("Kelvanto.app", "x")});
         offer(a, current.sign(a));
       },
       missing},
      {"empty",
       [&] {
         auto a = make_archive({});
         offer(a, current.sign(a));
       },
       missing},
      {"not gzip",
       [&] {
         auto a = make_archive(small_bundle("0.2.0"), false);
         offer(a, current.sign(a));
       },
       "The signed update archive is invalid: not a gzip stream"},
      {"other plist version",
       [&] {
         // The metadata still offers 0.2.0 while the bundle's property list says 0.2.1.
         auto a = make_archive(small_bundle("0.2.1"));
         offer(a, current.sign(a));
       },
       "The installed update version does not match the verified update."},
  };
  for (const auto& c : cases) {
    // These two files are written by some cases only and would otherwise affect the following
    // ones. The check and artifact files need no removal because every case writes them again.
    for (const char* name : {"check-1", "artifact-status"}) fs::remove(service() / name);
    c.arrange();
    EXPECT_EQ(error_of(program->invoke("install_update")), c.message) << c.name;
    EXPECT_EQ(snapshot(installed()), before) << c.name;
    EXPECT_EQ(staging_folders(opt()), std::vector<std::string>{}) << c.name;
    EXPECT_FALSE(fs::exists(dir.path() / "escaped")) << c.name;
  }
}

TEST_F(UpdateBridgeTest, InstallsUnderTheNextKeyAndLegacySignaturesAndDropsSetUserId) {
  auto program = start(environment());
  auto entries = small_bundle("0.2.0");
  entries.push_back(file("Kelvanto.app/Contents/MacOS/helper", "x", 04755));
  const auto archive = make_archive(entries);
  // Only the ordinary check answer exists, so repeated checks agree and a release signed with the
  // next key is accepted.
  offer(archive, shared->next.sign(archive));
  EXPECT_EQ(program->invoke_ordered("install_update").dump(), R"({"ok":{"version":"0.2.0"}})");
  // permissions() includes the set-user-ID bit, so equality with 0755 shows that 04000 was dropped
  // while the execute bits were kept.
  EXPECT_EQ(fs::status(installed() / "Contents/MacOS/helper").permissions(), static_cast<fs::perms>(0755));
  EXPECT_EQ(testing::slurp(installed() / "Contents/Info.plist"), testing::info_plist("0.2.0"));

  // Installed by the same running process, even though the bundle at its path now holds only a
  // small shell script.
  const auto legacy = make_archive(small_bundle("0.3.0"));
  offer(legacy, shared->current.sign(legacy, /*legacy=*/true), "0.3.0");
  EXPECT_EQ(program->invoke_ordered("install_update").dump(), R"({"ok":{"version":"0.3.0"}})");
  EXPECT_EQ(staging_folders(opt()), std::vector<std::string>{});
}

TEST_F(UpdateBridgeTest, AFailedPostInstallCheckSwapsBack) {
  const auto archive = make_archive(small_bundle("0.2.0"));
  offer(archive, shared->current.sign(archive));
  auto env = environment();
  env.variables["KELVANTO_TEST_UPDATE_FAULT"] = "post_install_check";
  {
    // The enclosing block ends this program before the second one starts on the same bundle, which
    // the swap back has left at the old version.
    auto program = start(env);
    const auto before = snapshot(installed());
    EXPECT_EQ(
        error_of(program->invoke("install_update")),
        "Post-install verification failed; the previous app was restored: The installed update version does "
        "not match the verified update.");
    EXPECT_EQ(snapshot(installed()), before);
    EXPECT_EQ(staging_folders(opt()), std::vector<std::string>{});
  }
  // Now the swap back fails as well, so the new bundle cannot be taken out again.
  env.variables["KELVANTO_TEST_UPDATE_FAULT"] = "post_install_check,swap_back";
  auto program = start(env);
  const auto before = snapshot(installed());
  EXPECT_EQ(
      error_of(program->invoke("install_update")),
      "Post-install verification failed (The installed update version does not match the verified update.); "
      "atomic rollback also failed: The update could not replace the app atomically: Input/output error");
  // The new bundle stays at the installed path and the only whole previous bundle is kept.
  EXPECT_EQ(testing::slurp(installed() / "Contents/Info.plist"), testing::info_plist("0.2.0"));
  const auto kept = staging_folders(opt());
  ASSERT_EQ(kept.size(), 1U);
  // Swapping exchanges the two bundles, so the previous one sits in the staging folder. Deleting
  // that folder as usual would destroy the only good copy.
  EXPECT_EQ(snapshot(fs::path(kept[0]) / "Kelvanto.app"), before);
}

TEST_F(UpdateBridgeTest, RefusedWhileRecordingOrWhileAnotherInstallDownloads) {
  testing::spill(dir.path() / "audio.json", std::string(kFakeAudio));
  auto env = environment();
  env.variables["KELVANTO_TEST_AUDIO"] = (dir.path() / "audio.json").string();
  auto program = start(env);
  const auto archive = make_archive(small_bundle("0.2.0"));
  offer(archive, shared->current.sign(archive));

  ASSERT_TRUE(program->invoke("acknowledge_recording_consent").contains("ok"));
  ASSERT_TRUE(program->invoke("start_capture").contains("ok"));
  EXPECT_EQ(error_of(program->invoke("install_update")),
            "Stop the current recording before installing an update.");
  ASSERT_TRUE(program->invoke("stop_capture").contains("ok"));

  // Must exist before the install begins, so that the service holds the download and the first
  // call stays in progress.
  testing::spill(service() / "hold", "");
  auto first =
      std::async(std::launch::async, [&] { return program->invoke_ordered("install_update").dump(); });
  // Whatever happens below, the held download is let go before the first call is waited for.
  struct Release {
    fs::path hold;
    // Locals are destroyed in reverse order, so this runs before the destructor of first, which
    // waits for the async call. If an assertion returned early with the hold file still there,
    // that wait would not end.
    ~Release() { fs::remove(hold); }
  } release{service() / "hold"};
  // Only once the download has begun is the first install certain to be under way. Calling earlier
  // could let the second install win.
  while (!fs::exists(service() / "artifact-started")) {
    ASSERT_NE(first.wait_for(std::chrono::milliseconds(10)), std::future_status::ready) << first.get();
  }
  EXPECT_EQ(error_of(program->invoke("install_update")), "An update installation is already in progress.");
  EXPECT_EQ(program->invoke_ordered("check_for_update").dump(),
            R"({"ok":{"version":"0.2.0","notes":null,"published_at":null}})");
  // The destructor removes the same path again later, which is harmless because fs::remove just
  // returns false for a missing file.
  fs::remove(service() / "hold");
  EXPECT_EQ(first.get(), R"({"ok":{"version":"0.2.0"}})");
}

TEST_F(UpdateBridgeTest, KilledMidInstallTheInstalledPathIsOneWholeBundleThatStarts) {
  // A 100 MB release: the made bundle with incompressible padding, so the unpack takes a while.
  const auto release = dir.path() / "big";
  testing::run("mkdir -p '" + release.string() + "' && cp -a '" + shared->bundle.string() + "' '" +
               release.string() + "/' && head -c 100000000 /dev/urandom > '" + release.string() +
               "/Kelvanto.app/Contents/MacOS/padding'");
  testing::spill(release / "Kelvanto.app/Contents/Info.plist", testing::info_plist("0.2.0"));
  // Packed by tar because make_archive writes into a fixed 64 MiB buffer, and 100 MB of random
  // data does not compress to fit it.
  testing::run("tar -C '" + release.string() + "' -czf '" + (dir.path() / "big.tar.gz").string() +
               "' Kelvanto.app");
  const auto archive = testing::slurp(dir.path() / "big.tar.gz");
  offer(archive, shared->current.sign(archive));
  const auto new_tree = snapshot(release / "Kelvanto.app");

  struct Point {
    const char* name;
    std::function<bool()> reached;
  };
  const std::vector<Point> points{
      {"staging folder made", [&] { return !staging_folders(opt()).empty(); }},
      {"unpack half done",
       [&] {
         for (const auto& folder : staging_folders(opt())) {
           std::error_code error;
           // The error_code overload reports a padding file that is not there yet, where the other
           // one would throw.
           const auto size = fs::file_size(fs::path(folder) / "Kelvanto.app/Contents/MacOS/padding", error);
           if (!error && size >= 50'000'000) return true;
         }
         return false;
       }},
      {"swapped",
       [&] { return testing::slurp(installed() / "Contents/Info.plist") == testing::info_plist("0.2.0"); }},
  };
  for (const auto& point : points) {
    // Makes start() copy the old bundle again. Without this, a later round could begin with 0.2.0
    // already installed.
    testing::run("rm -rf '" + opt().string() + "'");
    auto program = start(environment());
    const auto old_tree = snapshot(installed());
    // invoke blocks until the install ends, so it runs on another thread while this one watches
    // the disk.
    auto install = std::async(std::launch::async, [&] { return program->invoke("install_update"); });
    // The swap is followed at once by the last checks, so the install may end before it is seen.
    while (!point.reached() && install.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    }
    // SIGKILL cannot be caught, so the program gets no chance to tidy up.
    kill(program->pid(), SIGKILL);
    // wait ignores the outcome. get would rethrow anything the call threw when its program died.
    install.wait();
    program->wait_for_exit();
    const auto tree = snapshot(installed());
    EXPECT_TRUE(tree == old_tree || tree == new_tree) << point.name;
    // Used only in the failure message, to tell a folder left by the kill from one that appeared
    // later.
    const bool left_one = !staging_folders(opt()).empty();
    ProgramEnvironment env = environment();
    env.binary = installed() / "Contents/MacOS/kelvanto";
    Program again(env);
    EXPECT_TRUE(again.wait_for_bridge()) << point.name << ": " << again.error_output();
    // The next start removes what the killed install left.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The clean-up may still be running when the bridge is ready, so it is polled for up to 30
    // seconds and not checked just once.
    while (!staging_folders(opt()).empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(staging_folders(opt()), std::vector<std::string>{})
        << point.name << " (left one: " << left_one << ")";
  }
}

}  // namespace
}  // namespace kelvanto::app::update_channel
