/*
 * Checks how secrets are written to a keychain, read back and turned into tokens, and how a client
 * id is chosen. FakeKeychain stands in for the system store: its items map can be read or filled
 * directly, and its status fields make a chosen operation fail. The tests set those fields between
 * steps, so the order of the lines within a test matters.
 */
#include "kelvanto/calendar_remote/stored_secrets.hpp"

#include <gtest/gtest.h>

namespace kelvanto::calendar_remote {
namespace {

TEST(Keychain, StoreLoadDeleteOnTheFake) {
  FakeKeychain keychain;
  // A missing item is a success that holds no value, not an error; value() would throw if the load
  // had failed.
  EXPECT_FALSE(keychain_load(keychain, "google").value());
  // Deleting an item that does not exist succeeds, which lets a first store begin with a delete.
  EXPECT_TRUE(keychain_delete(keychain, "google"));
  ASSERT_TRUE(keychain_store(keychain, "google", "one"));
  ASSERT_TRUE(keychain_store(keychain, "google", "two"));
  EXPECT_EQ(keychain_load(keychain, "google").value(), std::optional<std::string>("two"));
  // A store deletes before it adds, so a failing delete ends it early and the old value survives.
  keychain.remove_status = kServiceUnreachable;
  EXPECT_EQ(keychain_store(keychain, "google", "three").error(), "keychain delete failed (OSStatus -25291)");
  EXPECT_EQ(keychain.items.at("google"), "two") << "nothing added after a failed delete";
  // The delete has to work again here, so that the next store gets as far as the failing add.
  keychain.remove_status = 0;
  keychain.add_status = kKeychainLocked;
  EXPECT_EQ(keychain_store(keychain, "google", "four").error(), "keychain store failed (OSStatus -25308)");
  EXPECT_FALSE(keychain.items.contains("google")) << "delete-then-add: the old item is gone";
  keychain.copy_status = kKeychainFailed;
  EXPECT_EQ(keychain_load(keychain, "google").error(), "keychain load failed (OSStatus -26276)");
}

TEST(StoredSecrets, DocumentsAreCompactAndOrdered) {
  // A missing refresh token is written as an explicit null, and quotes inside values are escaped.
  EXPECT_EQ(token_document({"a\"1", std::nullopt, ""}),
            R"({"access_token":"a\"1","refresh_token":null,"scope":""})");
  EXPECT_EQ(token_document({"a", "r", "s t"}), R"({"access_token":"a","refresh_token":"r","scope":"s t"})");
  // Spaces in the user name and password are kept, since trimming could change a credential.
  EXPECT_EQ(credential_document({" u ", "p w"}), R"({"username":" u ","password":"p w"})");
}

TEST(StoredSecrets, TokenDocumentReading) {
  struct Case {
    std::string document;
    std::optional<RemoteToken> token;  // none: an error
  };
  // Only access_token is required; unknown keys and surrounding white space are accepted. Trailing
  // text, a repeated key, a wrong type and an empty document are errors.
  const std::vector<Case> cases = {
      {R"({"access_token":"a"})", RemoteToken{"a", std::nullopt, ""}},
      {R"( {"access_token":"a","refresh_token":null,"scope":"s"} )", RemoteToken{"a", std::nullopt, "s"}},
      {R"({"access_token":"a","refresh_token":"r","extra":[1]})", RemoteToken{"a", "r", ""}},
      {R"({"refresh_token":"r"})", std::nullopt},
      {R"({"access_token":"a"} x)", std::nullopt},
      {R"({"access_token":"a","access_token":"b"})", std::nullopt},
      {R"({"access_token":5})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto token = parse_token_document(c.document);
    if (c.token) {
      ASSERT_TRUE(token) << c.document << ": " << token.error();
      EXPECT_EQ(*token, *c.token) << c.document;
    } else {
      ASSERT_FALSE(token) << c.document;
      EXPECT_NE(token.error().find(" at line "), std::string::npos) << token.error();
    }
  }
  // A reader fault never echoes the document, which may hold a secret.
  auto fault = parse_token_document(R"({"access_token":"secret-value","refresh_token":123})");
  ASSERT_FALSE(fault);
  EXPECT_EQ(fault.error().find("secret"), std::string::npos);
  EXPECT_EQ(fault.error().find("123"), std::string::npos);
}

TEST(StoredSecrets, LoadRemoteToken) {
  FakeKeychain keychain;
  EXPECT_FALSE(load_remote_token(keychain, "microsoft").value());
  // An item that exists but is empty is a damaged document, so it gives an error where a missing
  // item gives no token.
  keychain.items["microsoft"] = "";
  auto empty = load_remote_token(keychain, "microsoft");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, CalendarRemoteError::Kind::UnexpectedResponse);
  EXPECT_EQ(empty.error().message(),
            "unexpected response from calendar provider: EOF while parsing a value at line 1 column 0");
  // The item is still there, but a failed read is reported as a storage error before any parsing.
  keychain.copy_status = kServiceUnreachable;
  EXPECT_EQ(load_remote_token(keychain, "microsoft").error().message(),
            "secure token storage error: keychain load failed (OSStatus -25291)");
}

TEST(ResolveClientId, Table) {
  const char* spaces = "   ";
  // The first argument wins over the built-in id, and the chosen value is trimmed.
  EXPECT_EQ(resolve_client_id(" env ", "built-in", "VAR"), "env");
  // A blank value counts as unset, just like the null pointer below, so the built-in id is used.
  EXPECT_EQ(resolve_client_id(spaces, " built-in ", "VAR"), "built-in");
  EXPECT_EQ(resolve_client_id(nullptr, "built-in", "VAR"), "built-in");
  // With both sources blank, the error names the variable to set.
  EXPECT_EQ(resolve_client_id(spaces, " ", "KELVANTO_MS_GRAPH_CLIENT_ID").error().message(),
            "remote calendar not configured: KELVANTO_MS_GRAPH_CLIENT_ID");
  EXPECT_FALSE(resolve_client_id(nullptr, std::nullopt, "VAR"));
}

}  // namespace
}  // namespace kelvanto::calendar_remote
