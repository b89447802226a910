// The note list as the bridge sends it, byte for byte against the reply of the summaries read back
// from the same index (the list's first form), on notes with awkward headers and on rows the index
// holds in forms its writer no longer makes; a long list sent in chunks as it is written, a failure
// before and after the first chunk, and a reader gone mid-list.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kelvanto/app/reply_text.hpp"
#include "kelvanto/vault/index_db_statement.hpp"
#include "kelvanto/vault/note_summary.hpp"
#include "kelvanto/vault/vault.hpp"
#include "note_bridge_fixture.hpp"

namespace kelvanto::app::testing {
namespace {

class ListingReplyTest : public NoteBridgeTest {
 protected:
  ListingReplyTest() {
    std::string tags;
    for (int i = 0; i < 60; ++i) tags += (i ? ", t" : "t") + std::to_string(i);
    write_file(
        root() / "meetings/2026/03/2026-03-20T0930-reunion.md",
        "---\nid: 01HF7YAT000000000000000010\ntitle: \"R\u00e9union \u2014 \u4f1a\u8b70 \U0001F389 \\\"q\\\" "
        "\\\\ x\"\nstarted_at: 2026-03-20T09:30:00.250Z\nparticipants:\n- Dana \u00d8ster\n- \u674e\u96f7\n"
        "tags: [" +
            tags +
            "]\nparticipant_attribution:\n  S2: \u674e\u96f7\n  S1: Dana \u00d8ster\nspeaker_count: 2\n"
            "---\n\n## Summary\n\nZusammenfassung \u00fcber M\u00fcller. Zweiter Satz.\n\n## Transcript\n\n"
            "> [00:00:01] Dana \u00d8ster: Hallo\n");
    write_file(root() / "meetings/2026/03/2026-03-21T0800-bare.md",
               "---\nid: 01HF7YAT000000000000000011\ntitle: Bare\nstarted_at: 2026-03-21T08:00:00Z\n---\n");
  }

  // The reply the list's first form gave: the summaries of the rows read back, parsed and written
  // again inside the bridge's {"ok": …}.
  std::string old_reply() {
    auto vault = vault::Vault::open(root(), dir.path() / "data" / "ing.kelvanto.app");
    if (!vault) return "cannot open: " + vault.error().message();
    auto rows = (*vault)->lock_index()->list_notes();
    if (!rows) return rows.error().message();
    const auto text = vault::note_summaries_to_json(
        std::expected<std::vector<vault::NoteRow>, std::string>(std::move(*rows)));
    const auto value = nlohmann::ordered_json{{"ok", nlohmann::ordered_json::parse(*text)}};
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }

  // The reply's bytes; "chunked" is set to whether they came in chunks.
  std::string listed(bool* chunked = nullptr) {
    auto http = program->client();
    const auto response = http.Post("/invoke/list_notes", {{"Authorization", "Bearer " + program->token()}},
                                    "{}", "application/json");
    if (!response || response->status != 200) return "no answer";
    EXPECT_EQ(response->get_header_value("Content-Type"), "application/json; charset=utf-8");
    if (chunked) *chunked = response->get_header_value("Transfer-Encoding") == "chunked";
    return response->body;
  }

  // `count` more notes, older than the vault's own, well past a chunk of the reply.
  void add_rows(int count) {
    update_rows(fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
        "INSERT INTO notes(id, rel_path, title, started_at, content_hash, last_indexed_at, summary_line, "
        "participants_json, tags_json) SELECT printf('01JGEN%020d', i), printf('meetings/gen/%d.md', i), "
        "printf('Generated meeting %d with a longer title', i), "
        "strftime('%Y-%m-%dT%H:%M:%SZ', '2020-01-01', printf('-%d minutes', i * 30)), 'h', 'now', "
        "'Plans and follow-ups, written out at some length.', '[\"Ana Souza\",\"Bruno Lima\"]', "
        "'[\"team\",\"q1\"]' FROM n",
        count));
  }

  void update_rows(const std::string& sql) {
    auto vault = vault::Vault::open(root(), dir.path() / "data" / "ing.kelvanto.app");
    ASSERT_TRUE(vault) << vault.error().message();
    auto run = vault::execute((*vault)->lock_index()->db(), sql);
    ASSERT_TRUE(run) << run.error().message();
  }
};

TEST_F(ListingReplyTest, IsByteForByteTheReplyOfTheRowsReadBack) {
  const std::string awkward = listed();
  EXPECT_EQ(ok("list_notes").size(), 6U);
  EXPECT_EQ(awkward, old_reply());

  // Rows of an older index without the later columns, list columns that are not lists of strings
  // or not in the written form, attribution with repeated and unordered keys, another offset and
  // control characters. The file stamps stay, so no rescan rewrites these rows.
  update_rows(std::string("UPDATE notes SET summary_line = NULL, participants_json = NULL, tags_json = NULL, "
                          "speaker_count = NULL, participants_attribution_json = NULL WHERE id = '") +
              kWeeklyId +
              "';"
              "UPDATE notes SET participants_json = 'not json', tags_json = '[\"a\", 1]', "
              "participants_attribution_json = '{\"S2\":\"Bo\",\"S1\":\"Ana\",\"S1\":\"Cy\"}' WHERE id = '" +
              kStandupId +
              "';"
              "UPDATE notes SET started_at = '2026-03-01T11:00:00.5+02:00', tags_json = "
              "'[\"\\u00e9t\\u00e9\",\"a\\/b\"]', "
              "title = 'Tab' || char(9) || char(1) || '\\' WHERE id = '" +
              kEscapeId + "';");
  const std::string odd = listed();
  EXPECT_NE(odd, awkward);
  EXPECT_EQ(odd, old_reply());
}

TEST_F(ListingReplyTest, ALongListGoesOutInChunksThatMakeTheWholeReply) {
  add_rows(2000);
  bool chunked = false;
  const std::string reply = listed(&chunked);
  EXPECT_TRUE(chunked);
  EXPECT_GT(reply.size(), 4 * ReplyText::kSliceBytes);
  EXPECT_EQ(reply, old_reply());

  // A short list, and a list that fails at its first row, come whole, as they always did.
  update_rows("UPDATE notes SET title = x'41' WHERE id = '01HF7YAT000000000000000011'");
  const std::string failed = listed(&chunked);
  EXPECT_FALSE(chunked);
  const auto error = nlohmann::json::parse(failed, nullptr, false);
  ASSERT_TRUE(error.is_object() && error.contains("error") && error["error"].is_string()) << failed;
  EXPECT_EQ(failed, nlohmann::json({{"error", error["error"]}}).dump());
}

TEST_F(ListingReplyTest, AListFailingAfterItsFirstChunkIsCutOffNotEnded) {
  add_rows(2000);
  // The oldest row cannot be listed.
  update_rows("UPDATE notes SET title = x'41' WHERE id = printf('01JGEN%020d', 2000)");
  auto http = program->client();
  const auto response = http.Post("/invoke/list_notes", {{"Authorization", "Bearer " + program->token()}},
                                  "{}", "application/json");
  // The chunks end without the last one: the client has no reply, never a short list.
  EXPECT_FALSE(response) << (response ? response->body.substr(0, 200) : "");
  update_rows("UPDATE notes SET title = 'Fine again' WHERE id = printf('01JGEN%020d', 2000)");
  EXPECT_EQ(listed(), old_reply());
}

TEST_F(ListingReplyTest, AReaderGoneMidListLeavesTheProgramServing) {
  add_rows(20000);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // A small window, so that the program is still sending when the reader goes.
  const int window = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(program->port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const std::string request = fmt::format(
      "POST /invoke/list_notes HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
      "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{{}}",
      program->port(), program->token());
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  // The first notes have come: the list is under way.
  std::string head;
  while (head.find("\"id\":") == std::string::npos) {
    pollfd ready{fd, POLLIN, 0};
    ASSERT_GT(::poll(&ready, 1, 20000), 0) << head;
    char buffer[1024];
    const auto got = ::recv(fd, buffer, sizeof buffer, 0);
    ASSERT_GT(got, 0) << head;
    head.append(buffer, static_cast<std::size_t>(got));
  }
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
  ::close(fd);
  EXPECT_EQ(listed(), old_reply());
}

}  // namespace
}  // namespace kelvanto::app::testing
