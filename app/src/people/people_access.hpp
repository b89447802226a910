#pragma once

// What the people and voice commands share: the state, the vault of the moment, the gallery
// behind its locks and the per-contact edit lock.

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "kelvanto/app/command_context.hpp"
#include "kelvanto/base/clock.hpp"
#include "kelvanto/vault/vault.hpp"
#include "kelvanto/voiceid/gallery.hpp"

namespace kelvanto::app::people {

inline constexpr std::string_view kCommandsLogTarget = "kelvanto_lib::commands";
inline constexpr std::string_view kGalleryUnavailable = "voice gallery unavailable";

inline std::unexpected<std::string> failed_text(std::string text) {
  return std::unexpected(std::move(text));
}

// The state and a clone of the current vault handle (the slot's lock held only for the copy).
struct PeopleScope {
  std::shared_ptr<AppState> state;
  std::shared_ptr<vault::Vault> vault;
};
std::expected<PeopleScope, std::string> people_scope(const CommandContext& context);

// A slug names one file directly in the contacts folder; anything else is refused up front.
std::expected<void, std::string> check_contact_slug(std::string_view slug);

// Held across each read-change-rewrite of one contact file.
inline std::unique_lock<vault::NoteLock> lock_contact(AppState& state, std::string_view slug) {
  return std::unique_lock(*state.contact_locks.get(slug));
}

inline base::UtcInstant now_utc() { return base::system_clock().now_utc(); }

// Runs `body` on the open gallery under its lock; "voice gallery unavailable" without one.
template <class Body>
auto with_gallery(AppState& state, Body&& body)
    -> std::expected<typename std::invoke_result_t<Body, voiceid::Gallery&>::value_type, std::string> {
  std::lock_guard lock(state.gallery_writer->mutex);
  if (!state.gallery_writer->value) return failed_text(std::string(kGalleryUnavailable));
  auto result = body(*state.gallery_writer->value);
  if (!result) return failed_text(result.error().message());
  if constexpr (std::is_void_v<typename decltype(result)::value_type>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// Runs a read on the query-only connection when it is open, else on the gallery's own, each
// under its lock, never both at once.
template <class Body>
auto read_gallery(AppState& state, Body&& body)
    -> std::expected<typename std::invoke_result_t<Body, base::SqliteConnection&>::value_type, std::string> {
  {
    std::lock_guard lock(state.gallery_reader->mutex);
    if (state.gallery_reader->value) {
      auto result = body(*state.gallery_reader->value);
      if (!result) return failed_text(result.error().message());
      return std::move(*result);
    }
  }
  std::lock_guard lock(state.gallery_writer->mutex);
  if (!state.gallery_writer->value) return failed_text(std::string(kGalleryUnavailable));
  auto result = body(state.gallery_writer->value->connection());
  if (!result) return failed_text(result.error().message());
  return std::move(*result);
}

}  // namespace kelvanto::app::people
