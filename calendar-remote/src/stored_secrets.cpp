#include "kelvanto/calendar_remote/stored_secrets.hpp"

#include "kelvanto/base/json_reader.hpp"
#include "kelvanto/base/json_repeated_keys.hpp"
#include "kelvanto/base/json_writer.hpp"
#include "kelvanto/base/unicode.hpp"

namespace kelvanto::calendar_remote {
namespace {

namespace json = base::json;

// A type fault named by what was expected and where, never by the value found (it may be a secret).
std::string type_fault(std::string_view key, std::string_view expected, const json::Value& value) {
  return json::Error{json::ErrorCode::invalid_type,
                     "invalid type for `" + std::string(key) + "`, expected " + std::string(expected),
                     value.position()}
      .to_string();
}

std::expected<json::Value, std::string> read_object(std::string_view bytes) {
  auto value = json::parse(bytes);
  if (!value) return std::unexpected(value.error().to_string());
  if (auto unique = json::refuse_repeated_keys(*value); !unique)
    return std::unexpected(unique.error().to_string());
  if (!value->is_object()) return std::unexpected(type_fault("document", "an object", *value));
  return std::move(*value);
}

std::expected<std::string, std::string> required_string(const json::Value& object, std::string_view key) {
  const json::Value* member = object.find(key);
  if (!member) {
    return std::unexpected(json::Error{json::ErrorCode::missing_field,
                                       "missing field `" + std::string(key) + "`", object.end_position()}
                               .to_string());
  }
  if (!member->is_string()) return std::unexpected(type_fault(key, "a string", *member));
  return member->as_string();
}

}  // namespace

std::string token_document(const RemoteToken& token) {
  std::string out = "{\"access_token\":";
  json::write_string(out, token.access_token);
  out += ",\"refresh_token\":";
  if (token.refresh_token) {
    json::write_string(out, *token.refresh_token);
  } else {
    out += "null";
  }
  out += ",\"scope\":";
  json::write_string(out, token.scope);
  out += '}';
  return out;
}

std::string credential_document(const CalDavCredential& credential) {
  std::string out = "{\"username\":";
  json::write_string(out, credential.username);
  out += ",\"password\":";
  json::write_string(out, credential.password);
  out += '}';
  return out;
}

std::expected<RemoteToken, std::string> parse_token_document(std::string_view bytes) {
  auto object = read_object(bytes);
  if (!object) return std::unexpected(object.error());
  RemoteToken token;
  auto access = required_string(*object, "access_token");
  if (!access) return std::unexpected(access.error());
  token.access_token = std::move(*access);
  if (const json::Value* refresh = object->find("refresh_token"); refresh && !refresh->is_null()) {
    if (!refresh->is_string())
      return std::unexpected(type_fault("refresh_token", "a string or null", *refresh));
    token.refresh_token = refresh->as_string();
  }
  if (const json::Value* scope = object->find("scope")) {
    if (!scope->is_string()) return std::unexpected(type_fault("scope", "a string", *scope));
    token.scope = scope->as_string();
  }
  return token;
}

std::expected<CalDavCredential, std::string> parse_credential_document(std::string_view bytes) {
  auto object = read_object(bytes);
  if (!object) return std::unexpected(object.error());
  auto username = required_string(*object, "username");
  if (!username) return std::unexpected(username.error());
  auto password = required_string(*object, "password");
  if (!password) return std::unexpected(password.error());
  return CalDavCredential{std::move(*username), std::move(*password)};
}

std::expected<std::optional<RemoteToken>, CalendarRemoteError> load_remote_token(Keychain& keychain,
                                                                                 std::string_view account) {
  auto loaded = keychain_load(keychain, account);
  if (!loaded) return std::unexpected(CalendarRemoteError::token_storage(loaded.error()));
  if (!*loaded) return std::optional<RemoteToken>();
  auto token = parse_token_document(**loaded);
  if (!token) return std::unexpected(CalendarRemoteError::unexpected(token.error()));
  return std::optional<RemoteToken>(std::move(*token));
}

std::expected<std::string, CalendarRemoteError> resolve_client_id(const char* environment_value,
                                                                  std::optional<std::string_view> configured,
                                                                  std::string_view variable) {
  if (environment_value) {
    const std::string_view trimmed = base::unicode::trim(environment_value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (configured) {
    const std::string_view trimmed = base::unicode::trim(*configured);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::unexpected(CalendarRemoteError::not_configured(std::string(variable)));
}

}  // namespace kelvanto::calendar_remote
