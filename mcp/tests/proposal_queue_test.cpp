// The proposal queue file: exact format, normalisation on rewrite, refusal of invalid files, the
// lock across processes.

#include "kelvanto/mcp/proposal_queue.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "kelvanto/base/json_reader.hpp"
#include "kelvanto/base/json_writer.hpp"
#include "kelvanto/base/ulid.hpp"
#include "test_support.hpp"

namespace kelvanto::mcp {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Drives the proposal queue through its append, read, write and lock functions and checks the
// bytes left on disk. Most tests put a file in place, call append_proposal, and then expect either
// the exact rendered text or an untouched file. The fixture gives each test its own folder, and
// its append() fixes the patch, client and time so that a test varies only the target. The last
// two tests fork children that append to the same folder, which brings in the lock between
// processes.
base::json::Value patch_of(std::string_view text) {
  auto value = base::json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : base::json::Value();
}

// The sort is needed because a directory is listed in no fixed order. Dot files are listed too, so
// the lock and any leftover temporary show up in comparisons.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The result is dereferenced unchecked, so the text must be a valid RFC 3339 time.
base::UtcInstant at(std::string_view text) {
  return *base::parse_rfc3339(text);
}

// GoogleTest builds a new fixture object for each test, so temp_ is a fresh folder and no queue
// carries over.
class ProposalQueueFile : public ::testing::Test {
 protected:
  std::filesystem::path queue_file() const { return proposal_queue_path(temp_.path()); }
  // Returns the new id, or "" after recording a failure. EXPECT is used because ASSERT returns
  // without a value and would not compile in a function that returns a string.
  std::string append(ProposalTarget target = PersonUpdate{"ana"}) {
    auto id = append_proposal(temp_.path(), std::move(target), patch_of(R"({"role":"CTO"})"), "Agent",
                              at("2025-01-01T08:00:00Z"));
    EXPECT_TRUE(id) << (id ? "" : id.error().message());
    return id ? *id : "";
  }

  TempDir temp_;
};

TEST_F(ProposalQueueFile, FirstAppendCreatesTheFolderLockAndQueueInTheExactFormat) {
  auto id = append_proposal(temp_.path(), ActionItemUpdate{"01JMEETING", ""},
                            patch_of(R"({"text":"Ship it","due":["Fri","Mon"],"owner":"Ana"})"), std::nullopt,
                            at("2025-01-01T08:00:00.120Z"));
  ASSERT_TRUE(id);
  EXPECT_TRUE(base::is_canonical_ulid(*id));
  EXPECT_TRUE(std::filesystem::is_regular_file(proposal_lock_path(temp_.path())));

  auto queue = read_proposal_queue(temp_.path());
  ASSERT_TRUE(queue);
  ASSERT_EQ(queue->proposals.size(), 1u);
  // The commit is made inside append_proposal, so it has to be read back before the expected text
  // can be put together.
  const std::string commit = *queue->proposals[0].audit_commit;
  EXPECT_NE(commit, *id);
  // The patch's keys are sorted, so "due" comes first though "text" was given first, while the
  // array keeps its order. Without a client name, provenance is an empty object and not left out.
  EXPECT_EQ(read_file(queue_file()),
            "{\n"
            "  \"schema_version\": 2,\n"
            "  \"proposals\": [\n"
            "    {\n"
            "      \"id\": \"" +
                *id +
                "\",\n"
                "      \"target\": {\n"
                "        \"kind\": \"action_item_update\",\n"
                "        \"meeting_id\": \"01JMEETING\",\n"
                "        \"action_item_id\": \"\"\n"
                "      },\n"
                "      \"patch\": {\n"
                "        \"due\": [\n"
                "          \"Fri\",\n"
                "          \"Mon\"\n"
                "        ],\n"
                "        \"owner\": \"Ana\",\n"
                "        \"text\": \"Ship it\"\n"
                "      },\n"
                "      \"provenance\": {},\n"
                "      \"created_at\": \"2025-01-01T08:00:00.120Z\",\n"
                "      \"status\": \"prepared\",\n"
                "      \"audit_commit\": \"" +
                commit +
                "\"\n"
                "    }\n"
                "  ]\n"
                "}\n");
  // No temporary file may stay beside the two.
  EXPECT_EQ(names_in(temp_.path() / ".kelvanto"),
            (std::vector<std::string>{".agent-proposals.lock", "agent-proposals.json"}));
}

TEST_F(ProposalQueueFile, RewriteNormalisesEntriesWrittenByOthersAndKeepsTheirStatus) {
  // Entry A covers most rules at once. Of a key repeated in the patch the last value wins, so y is
  // 4 and z is 5.5. Unknown keys outside the patch are dropped, a null audit_commit is left out,
  // and 10:00 at +02:00 becomes 08:00 in UTC. In entry B a fraction of .000 disappears and a null
  // patch is kept.
  write_file(queue_file(), R"({
  "schema_version": 7,
  "extra": true,
  "proposals": [
    {"id": "A", "status": "applied", "created_at": "2025-01-01T10:00:00+02:00", "audit_commit": null,
     "target": {"slug": "bob", "kind": "person_update", "note": 1},
     "patch": {"z": 1, "a": {"y": 2, "x": 3, "y": 4}, "z": 5.5},
     "provenance": {"client_name": "Claude", "pid": 9}, "unknown": "dropped"},
    {"id": "B", "status": "rejected", "created_at": "2025-01-01T08:00:00.000Z", "provenance": {},
     "target": {"kind": "meeting_metadata_update", "meeting_id": "M"}, "patch": null}
  ]
})");
  const std::string id = append();
  auto text = read_file(queue_file());
  // The new entry's id and commit differ at each run, so the comparison stops just before that id;
  // the expected text therefore ends in the indentation in front of it.
  EXPECT_EQ(text.substr(0, text.find("\"id\": \"" + id)), R"({
  "schema_version": 2,
  "proposals": [
    {
      "id": "A",
      "target": {
        "kind": "person_update",
        "slug": "bob"
      },
      "patch": {
        "a": {
          "x": 3,
          "y": 4
        },
        "z": 5.5
      },
      "provenance": {
        "client_name": "Claude"
      },
      "created_at": "2025-01-01T08:00:00Z",
      "status": "applied"
    },
    {
      "id": "B",
      "target": {
        "kind": "meeting_metadata_update",
        "meeting_id": "M"
      },
      "patch": null,
      "provenance": {},
      "created_at": "2025-01-01T08:00:00Z",
      "status": "rejected"
    },
    {
      )");
  auto queue_read = read_proposal_queue(temp_.path());
  ASSERT_TRUE(queue_read);
  ASSERT_EQ(queue_read->proposals.size(), 3u);
  EXPECT_EQ(queue_read->proposals[2].client_name, "Agent");
  EXPECT_EQ(queue_read->proposals[2].status, ProposalStatus::prepared);
}

TEST_F(ProposalQueueFile, InvalidFilesRefuseEveryAppendAndAreLeftUntouched) {
  // Lacks only a status, so the rows built on it fail for what they leave out or add. The third
  // one repeats "id": a repeated key is refused in an entry and at the top level, though inside a
  // patch the last one wins.
  const std::string entry =
      R"("id":"A","target":{"kind":"person_update","slug":"s"},"patch":{},"created_at":"2025-01-01T08:00:00Z")";
  // 4294967296 is 2 to the power of 32, one more than an unsigned 32-bit number holds. 2.0 is
  // refused for its form, as a version must be written as an integer.
  const std::vector<std::string> invalid = {
      "",
      "   ",
      "{} x",
      "[]",
      R"({"schema_version":-1})",
      R"({"schema_version":4294967296})",
      R"({"schema_version":2.0})",
      R"({"schema_version":2,"schema_version":2})",
      R"({"proposals":null})",
      "{\"proposals\":[{" + entry + "}]}",                      // no status
      "{\"proposals\":[{" + entry + ",\"status\":\"done\"}]}",  // unknown status
      "{\"proposals\":[{" + entry + ",\"status\":\"pending\",\"id\":\"B\"}]}",
      R"({"proposals":[{"id":"A","target":{"kind":"other"},"patch":1,"created_at":"2025-01-01T08:00:00Z","status":"pending"}]})",
      R"({"proposals":[{"id":"A","target":{"kind":"person_update"},"patch":1,"created_at":"2025-01-01T08:00:00Z","status":"pending"}]})",
      R"({"proposals":[{"id":"A","target":{"kind":"person_update","slug":"s"},"patch":1,"created_at":"yesterday","status":"pending"}]})",
      R"({"proposals":[{"id":"A","target":{"kind":"person_update","slug":"s"},"patch":1,"created_at":"2025-01-01T08:00:00Z","status":"pending","audit_commit":5}]})",
  };
  for (const auto& text : invalid) {
    write_file(queue_file(), text);
    auto id = append_proposal(temp_.path(), PersonUpdate{"ana"}, patch_of(R"({"role":"x"})"), std::nullopt,
                              at("2025-01-01T08:00:00Z"));
    ASSERT_FALSE(id) << text;
    EXPECT_EQ(id.error().kind, ProposalQueueError::Kind::invalid_queue) << text;
    EXPECT_TRUE(id.error().message().starts_with("invalid proposal queue: ")) << id.error().message();
    EXPECT_NE(id.error().message().find(" line "), std::string::npos) << id.error().message();
    // The file must keep its exact bytes: starting a new queue over it would lose whatever entries
    // it still holds.
    EXPECT_EQ(read_file(queue_file()), text);
    // The lenient reader gives an empty queue for the same text and reports no error.
    EXPECT_TRUE(read_proposal_queue_lenient(temp_.path()).proposals.empty()) << text;
  }
  // The lock was let go each time: a later append on a repaired file goes through.
  std::filesystem::remove(queue_file());
  EXPECT_FALSE(append().empty());
}

// Appends write on the file's end: the text stays what a whole rendering gives, however the file
// was left before (by this process, by another writer, or torn by a crash during an append).
TEST_F(ProposalQueueFile, AppendsOnTheEndKeepTheRenderedTextWhateverLeftTheFile) {
  // Returns a copy, since the queue it comes from is a temporary. The read is not checked, so the
  // file must be valid when this is called.
  const auto queue = [&] { return read_proposal_queue(temp_.path())->proposals; };
  const auto rendered = [&] { return render_proposal_queue(queue()); };
  for (int i = 0; i < 3; ++i)
    append(i == 1 ? ProposalTarget(MeetingMetadataUpdate{"M"}) : PersonUpdate{"ana"});
  // rendered() reads the file and writes it out anew, so this proves the form only. A lost entry
  // would still compare equal, which is why the count is checked as well.
  EXPECT_EQ(read_file(queue_file()), rendered());
  EXPECT_EQ(queue().size(), 3u);

  // Another writer's file, a queue written another way: read whole, then rewritten.
  write_file(queue_file(), base::json::write_compact(*base::json::parse(read_file(queue_file()))));
  append();
  EXPECT_EQ(read_file(queue_file()), rendered());
  const auto four = queue();
  ASSERT_EQ(four.size(), 4u);

  // Cut short by something else than an append: refused and left alone.
  const std::string whole = read_file(queue_file());
  // The last two bytes are the outer closing brace and its newline, so the entries are whole and
  // only the end of the document is missing.
  std::filesystem::resize_file(queue_file(), whole.size() - 2);
  auto refused = append_proposal(temp_.path(), PersonUpdate{"ana"}, patch_of("{}"), std::nullopt,
                                 at("2025-01-01T08:00:00Z"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ProposalQueueError::Kind::invalid_queue);
  EXPECT_EQ(read_file(queue_file()), whole.substr(0, whole.size() - 2));

  // Appends torn by a crash, in the file itself: cut inside the entry, or with a block of the entry
  // never written. The queue before that append stays, and the next append goes on it.
  const std::vector<std::function<void(std::uintmax_t)>> tears{
      [&](std::uintmax_t size) { std::filesystem::resize_file(queue_file(), size - 40); },
      [&](std::uintmax_t size) {
        // Opening for both reading and writing keeps the content. The zeros cover 100 bytes from
        // 120 before the end, so the length and the last 20 bytes stay right and the end of the
        // file still looks whole.
        std::fstream file(queue_file(), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(size - 120));
        file.write(std::string(100, '\0').data(), 100);
      },
  };
  for (const auto& tear : tears) {
    // Puts the four entries back, so that each tear hits a fifth one appended to a whole file.
    ASSERT_TRUE(write_proposal_queue(temp_.path(), four));
    append();
    tear(std::filesystem::file_size(queue_file()));
    const std::string id = append();
    const auto after = queue();
    // Five and not six: the torn entry is gone and the new one stands in its place.
    ASSERT_EQ(after.size(), 5u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(after[i].id, four[i].id);
    EXPECT_EQ(after[4].id, id);
    EXPECT_EQ(read_file(queue_file()), rendered());
  }
}

TEST_F(ProposalQueueFile, LenientReaderFindsStagedEntriesAndNeverFails) {
  // A queue file that does not exist reads as an empty queue.
  EXPECT_TRUE(read_proposal_queue_lenient(temp_.path()).proposals.empty());
  const std::string first = append();
  const std::string second = append(MeetingMetadataUpdate{"M"});
  auto queue = read_proposal_queue_lenient(temp_.path());
  ASSERT_EQ(queue.proposals.size(), 2u);
  EXPECT_EQ(queue.proposals[0].id, first);
  EXPECT_EQ(queue.proposals[1].id, second);
  EXPECT_EQ(queue.proposals[1].target, ProposalTarget(MeetingMetadataUpdate{"M"}));

  std::filesystem::remove(queue_file());
  // A folder under the queue's name exists but cannot be read as a file. The lenient reader hides
  // that behind an empty queue, while the strict one reports it as an io error, not as an invalid
  // queue.
  std::filesystem::create_directory(queue_file());
  EXPECT_TRUE(read_proposal_queue_lenient(temp_.path()).proposals.empty());
  auto strict = read_proposal_queue(temp_.path());
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().kind, ProposalQueueError::Kind::io);
}

TEST_F(ProposalQueueFile, AFailedRenameLeavesNoTemporaryFileAndTheOldQueue) {
  append();
  const std::string before = read_file(queue_file());
  // A folder in the way of the queue's name makes the rename fail after the temporary is written.
  std::filesystem::rename(queue_file(), temp_.path() / "saved.json");
  std::filesystem::create_directories(queue_file() / "occupied");
  auto written = write_proposal_queue(temp_.path(), {});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, ProposalQueueError::Kind::io);
  // Here agent-proposals.json is the folder made above; what matters is that no .tmp name is
  // listed.
  EXPECT_EQ(names_in(temp_.path() / ".kelvanto"),
            (std::vector<std::string>{".agent-proposals.lock", "agent-proposals.json"}));
  EXPECT_EQ(read_file(temp_.path() / "saved.json"), before);
}

TEST_F(ProposalQueueFile, AppendRemovesTemporaryFilesLeftByADeadWriterAndNothingElse) {
  append();
  const auto folder = temp_.path() / ".kelvanto";
  // A leftover is known by the whole form of its name: the queue's name with a leading dot, a
  // ULID, then ".tmp". Each name kept below breaks that form in one way or another, so removal
  // must check all the parts.
  const std::string stale = ".agent-proposals.json." + base::new_ulid_string() + ".tmp";
  write_file(folder / stale, std::string(136 * 1024, '{'));
  // Names that only look alike belong to someone else.
  const std::vector<std::string> kept = {".agent-proposals.json.not-a-ulid.tmp", "agent-proposals.json.bak",
                                         ".other.json." + base::new_ulid_string() + ".tmp"};
  for (const auto& name : kept) write_file(folder / name, "x");
  append();
  std::vector<std::string> expected = {".agent-proposals.lock", "agent-proposals.json"};
  expected.insert(expected.end(), kept.begin(), kept.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(folder), expected);
  EXPECT_EQ(read_proposal_queue(temp_.path())->proposals.size(), 2u);
}

TEST_F(ProposalQueueFile, AnUnwritableFolderFailsTheAppendWithTheSystemsError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores permission bits";
  append();
  const std::string before = read_file(queue_file());
  ::chmod((temp_.path() / ".kelvanto").c_str(), 0555);
  ::chmod(queue_file().c_str(), 0444);
  // Both modes are needed to block the two ways of writing: 0555 on the folder stops new files and
  // renames in it, and 0444 on the queue stops writing on its end.
  auto id = append_proposal(temp_.path(), PersonUpdate{"ana"}, patch_of(R"({"role":"x"})"), std::nullopt,
                            at("2025-01-01T08:00:00Z"));
  ::chmod(queue_file().c_str(), 0644);
  ::chmod((temp_.path() / ".kelvanto").c_str(), 0755);
  // Checked only after the modes are restored, because a failed ASSERT leaves the test at once and
  // the folder could then not be emptied.
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "Permission denied (os error 13)");
  EXPECT_EQ(read_file(queue_file()), before);
}

TEST_F(ProposalQueueFile, TheLockHoldsBackAnotherProcessUntilReleased) {
  auto lock = lock_proposal_queue(temp_.path());
  ASSERT_TRUE(lock);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    // The child leaves through _exit, so it runs no destructors; otherwise its copy of temp_ could
    // remove the folder the parent still uses.
    auto id = append_proposal(temp_.path(), PersonUpdate{"child"}, patch_of(R"({"role":"x"})"), std::nullopt,
                              at("2025-01-01T08:00:00Z"));
    char done = id ? 'y' : 'n';
    (void)!::write(ready[1], &done, 1);
    ::_exit(id ? 0 : 1);
  }
  ::close(ready[1]);
  ::usleep(200'000);
  // A slow machine cannot make this fail: a child that has not started yet has not written the
  // file either.
  EXPECT_FALSE(std::filesystem::exists(queue_file()));  // the child is still waiting
  ASSERT_TRUE(unlock_proposal_queue(std::move(*lock)));
  char done = 0;
  // Blocks until the child has finished its append. The parent has closed its own writing end, so
  // a child that dies early gives a read of 0 bytes instead of an endless wait.
  ASSERT_EQ(::read(ready[0], &done, 1), 1);
  ::close(ready[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(done, 'y');
  ASSERT_EQ(read_proposal_queue(temp_.path())->proposals.size(), 1u);
}

TEST_F(ProposalQueueFile, ManyProcessesAppendingAtOnceLoseNothing) {
  constexpr int kProcesses = 4;
  constexpr int kAppends = 15;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = ::fork();
    if (child == 0) {
      bool ok = true;
      for (int i = 0; i < kAppends; ++i) {
        // After a first failure the && skips the remaining appends, and the exit code tells the
        // parent.
        ok = ok &&
             append_proposal(temp_.path(), PersonUpdate{"p" + std::to_string(p) + "-" + std::to_string(i)},
                             patch_of(R"({"role":"x"})"), std::nullopt, at("2025-01-01T08:00:00Z"))
                 .has_value();
      }
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    // WIFEXITED comes first because the exit code has a meaning only if the child was not ended by
    // a signal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto queue = read_proposal_queue(temp_.path());
  ASSERT_TRUE(queue);
  // 4 processes with 15 appends each must leave 60 entries; two writers working from the same old
  // state would leave fewer.
  ASSERT_EQ(queue->proposals.size(), static_cast<std::size_t>(kProcesses * kAppends));
  // Each process's entries keep the order in which it appended them.
  std::vector<int> next(kProcesses, 0);
  for (const auto& proposal : queue->proposals) {
    const auto& slug = std::get<PersonUpdate>(proposal.target).slug;
    // Reads a single digit, so kProcesses must not exceed 10.
    const int p = slug[1] - '0';
    // next[p] is the number expected next from process p: after "p2-0" its next slug must be
    // "p2-1", however the entries of other processes fall between. A lost, repeated or swapped
    // entry breaks the match.
    EXPECT_EQ(slug, "p" + std::to_string(p) + "-" + std::to_string(next[p]++));
  }
}

}  // namespace
}  // namespace kelvanto::mcp
