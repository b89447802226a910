/*
 * Decides whether an offered update may be presented for this installation. The checks run from
 * the version order through the target and the exact shape of the metadata to the artifact URL,
 * and the first one that fails gives the message. The order matters: later steps read fields whose
 * presence and type earlier steps have established. Only when all pass is the smaller verified
 * record built, with its date as display text.
 */
#include "kelvanto/app/update_channel/update_rules.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <memory>

#include "kelvanto/app/update_channel/semver.hpp"

namespace kelvanto::app::update_channel {
namespace {

// A closed list: a key outside it refuses the metadata, so a new service field has to be added
// here before it is sent. `notes` and `pub_date` are the two that may be missing.
constexpr std::array<std::string_view, 7> kMetadataKeys = {"version",   "target", "arch",    "url",
                                                           "signature", "notes",  "pub_date"};
constexpr std::array<std::string_view, 5> kRequiredKeys = {"version", "target", "arch", "url", "signature"};

constexpr std::string_view kOutsideOrigin = "The update artifact URL is outside the fixed production origin.";

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// One part of a parsed URL; nothing when the URL has none.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || !text) return std::nullopt;
  // The text is copied before it goes back to curl, which allocated it.
  std::string value(text);
  curl_free(text);
  return value;
}

// The parser drops a bare "?" or "#" and an empty user name, so the text itself is read too.
bool text_has_credentials_query_or_fragment(std::string_view url) {
  if (url.find_first_of("?#") != std::string_view::npos) return true;
  const std::size_t scheme_end = url.find("://");
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  // The authority runs from after "://" to the next slash. Without a slash, npos minus start is
  // still larger than what remains, so substr takes the rest. An "@" later in the path does not
  // count.
  const std::string_view authority = url.substr(start, url.find('/', start) - start);
  return authority.find('@') != std::string_view::npos;
}

std::expected<void, std::string> check_artifact_url(const UpdateDescription& description,
                                                    std::string_view host) {
  UrlHandle url(curl_url());
  if (!url) return std::unexpected(std::string("The update artifact URL is invalid."));
  // Dot segments stay as written: the path must be the immutable one, not one that resolves to it.
  if (curl_url_set(url.get(), CURLUPART_URL, description.artifact_url.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK)
    return std::unexpected(std::string("The update artifact URL is invalid."));

  const auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  const auto url_host = url_part(url.get(), CURLUPART_HOST);
  const auto port = url_part(url.get(), CURLUPART_PORT);
  // Missing parts become empty text, which cannot match the expected origin, so they need no check
  // of their own.
  std::string origin = fmt::format("{}://{}", scheme.value_or(""), url_host.value_or(""));
  // A port written out as 443 on https counts as no port and passes; 8443 is appended to the
  // origin and makes the comparison fail.
  const bool default_port =
      !port || (scheme == "https" && *port == "443") || (scheme == "http" && *port == "80");
  if (!default_port) origin += ":" + *port;
  if (origin != fmt::format("https://{}", host)) return std::unexpected(std::string(kOutsideOrigin));

  // The parsed parts and the raw text are both checked, and either can refuse. The message is the
  // same as for a wrong host.
  if (url_part(url.get(), CURLUPART_USER) || url_part(url.get(), CURLUPART_PASSWORD) ||
      url_part(url.get(), CURLUPART_QUERY) || url_part(url.get(), CURLUPART_FRAGMENT) ||
      text_has_credentials_query_or_fragment(description.artifact_url))
    return std::unexpected(std::string(kOutsideOrigin));

  // The path is rebuilt from the version, target, architecture and archive name and must match
  // exactly, so a URL for another version fails even on the right host.
  const std::string path = url_part(url.get(), CURLUPART_PATH).value_or("");
  const std::string expected = fmt::format("/v1/artifacts/{}/{}/{}/{}", description.version,
                                           description.target, kUpdateArch, kArchiveName);
  // Percent signs are refused outright, so an encoded spelling of the same path does not pass.
  if (path.find('%') != std::string::npos || path != expected)
    return std::unexpected(
        std::string("The update artifact URL is not immutable or is bound to the wrong build."));
  return {};
}

}  // namespace

// The description's fields and its raw metadata are both inputs, and they have to agree. The
// download itself is not looked at here: the signature only has to be present.
std::expected<VerifiedUpdate, std::string> validate_update_metadata(const UpdateDescription& description,
                                                                    std::string_view update_host) {
  const auto installed = parse_semver(description.installed_version);
  if (!installed)
    return std::unexpected(std::string("The installed application version is not valid SemVer."));
  const auto offered = parse_semver(description.version);
  if (!offered) return std::unexpected(std::string("The update version is not valid SemVer."));
  // Equal versions are refused as well as older ones. Over 1.2.0-rc.1 the release 1.2.0 passes;
  // over 1.2.0 it does not.
  if (compare_semver(*offered, *installed) <= 0)
    return std::unexpected(
        std::string("The update was rejected because it is not newer than this installation."));
  if (description.target != kUpdateTarget)
    return std::unexpected(
        std::string("The update target or architecture does not match this installation."));

  const nlohmann::json& metadata = description.raw_metadata;
  if (!metadata.is_object()) return std::unexpected(std::string("The update metadata is not a JSON object."));
  // An unknown key is refused whatever its value, before the required ones are looked at.
  for (const auto& [key, value] : metadata.items()) {
    if (std::ranges::find(kMetadataKeys, key) == kMetadataKeys.end())
      return std::unexpected(std::string("The update metadata contains an undocumented field."));
  }
  // Has to come before the lookups below: on a const object, operator[] requires the key to exist,
  // and get_ref throws if the value is not a string.
  for (const std::string_view key : kRequiredKeys) {
    const auto found = metadata.find(key);
    if (found == metadata.end() || !found->is_string())
      return std::unexpected(fmt::format("The update metadata is missing `{}`.", key));
  }
  // The architecture has no field in the description, so the metadata is compared with the
  // constant directly.
  if (metadata["version"].get_ref<const std::string&>() != description.version ||
      metadata["target"].get_ref<const std::string&>() != description.target ||
      metadata["arch"].get_ref<const std::string&>() != kUpdateArch ||
      metadata["url"].get_ref<const std::string&>() != description.artifact_url)
    return std::unexpected(
        std::string("The update metadata does not match its requested version, target, or architecture."));
  if (metadata["signature"].get_ref<const std::string&>().empty())
    return std::unexpected(std::string("The update metadata has no artifact signature."));

  if (auto url = check_artifact_url(description, update_host); !url) return std::unexpected(url.error());

  VerifiedUpdate verified{description.version, description.notes, std::nullopt};
  // Without a date the field stays empty, which is no reason to refuse the update.
  if (description.date) verified.published_at = format_published_at(*description.date);
  return verified;
}

}  // namespace kelvanto::app::update_channel
