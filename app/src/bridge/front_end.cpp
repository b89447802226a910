/*
 * Looks up a front-end file by request path in the assets built into the program, as plain bytes
 * or in stored Brotli form; built without KELVANTO_HAVE_UI_ASSETS, both lookups answer nullopt for
 * every path.
 */
#include "kelvanto/app/bridge/front_end.hpp"

#ifdef KELVANTO_HAVE_UI_ASSETS
#include "kelvanto/ui_assets/assets.hpp"
#endif

namespace kelvanto::app {

std::optional<FrontEndAsset> find_front_end_asset(std::string_view path) {
#ifdef KELVANTO_HAVE_UI_ASSETS
  if (auto asset = ui_assets::find_asset(path))
    return FrontEndAsset{std::move(asset->bytes), std::move(asset->mime)};
#else
  (void)path;
#endif
  return std::nullopt;
}

std::optional<PackedFrontEndAsset> find_packed_front_end_asset(std::string_view path) {
#ifdef KELVANTO_HAVE_UI_ASSETS
  if (auto packed = ui_assets::find_packed_asset(path))
    return PackedFrontEndAsset{packed->brotli, packed->mime, packed->etag};
#else
  (void)path;
#endif
  return std::nullopt;
}

}  // namespace kelvanto::app
