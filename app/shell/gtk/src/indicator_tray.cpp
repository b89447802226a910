/*
 * Shows a tray icon through an Ayatana AppIndicator and keeps its icon, title and menu entries up
 * to date. build_indicator_tray checks the image and the session bus, writes the PNG to the icon
 * folder, then creates the indicator with its menu and wraps it in an IndicatorTray. Later changes
 * are handed to PostToMain as closures that carry their own copies of the text or image bytes. An
 * image travels from bytes to a hashed file name, and the indicator is given only that name and
 * the folder.
 */
#include "indicator_tray.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

namespace kelvanto::shell_gtk {
namespace fs = std::filesystem;

namespace {

// A stable file name per image, so the two blink frames are written once each.
std::string icon_name(std::string_view png) {
  // The name has no extension because the indicator takes it as it is, while write_icon adds
  // ".png". Padding to 16 hex digits turns a hash of 0x2a into "tray-000000000000002a".
  return fmt::format("tray-{:016x}", std::hash<std::string_view>{}(png));
}

// An existing file counts as success, since the same bytes give the same name. Otherwise the image
// goes to a ".tmp" file first and is renamed into place, so the final name does not appear while
// the image is half written.
bool write_icon(const fs::path& dir, const std::string& name, std::string_view png) {
  const auto path = dir / (name + ".png");
  std::error_code error;
  if (fs::exists(path, error)) return true;
  const auto temp = dir / (name + ".png.tmp");
  {
    // The inner block closes the stream, and so flushes its buffer, before the rename.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(png.data(), static_cast<std::streamsize>(png.size()));
    if (!out) return false;
  }
  fs::rename(temp, path, error);
  return !error;
}

class IndicatorTray : public shell::TrayBackend {
 public:
  IndicatorTray(AppIndicator* indicator, fs::path dir, PostToMain post)
      : indicator_(indicator), dir_(std::move(dir)), post_(std::move(post)) {}
  ~IndicatorTray() override {
    // Capturing the member would capture `this`, which may be gone by the time the posted closure
    // runs, so the pointer is copied first.
    auto* indicator = indicator_;
    post_([indicator] { g_object_unref(indicator); });
  }

  // The caller learns only about a bad image. The file is written later, inside the closure, and
  // if that fails the indicator keeps the icon it has.
  std::expected<void, shell::Error> set_icon(std::string png, bool /*is_template*/) override {
    if (!shell::looks_like_png(png)) return std::unexpected(shell::Error::icon_invalid);
    post_([indicator = indicator_, dir = dir_, png = std::move(png)] {
      const auto name = icon_name(png);
      if (write_icon(dir, name, png)) app_indicator_set_icon_full(indicator, name.c_str(), "Kelvanto");
    });
    return {};
  }

  // The indicator has no tooltip; its title is the nearest thing panels show.
  std::expected<void, shell::Error> set_tooltip(std::string text) override {
    post_([indicator = indicator_, text = std::move(text)] {
      app_indicator_set_title(indicator, text.c_str());
    });
    return {};
  }

 private:
  AppIndicator* indicator_;
  fs::path dir_;
  PostToMain post_;
};

// One per menu item, owned by its signal connection and deleted by free_activate. The handler is
// shared, so every item calls the same function object.
struct ActivateData {
  std::string id;
  std::shared_ptr<shell::MenuHandler> handler;
};

void on_activate(GtkMenuItem* item, gpointer data) {
  // Panels forward clicks on disabled entries too; a disabled entry does nothing.
  if (!gtk_widget_get_sensitive(GTK_WIDGET(item))) return;
  const auto* activate = static_cast<ActivateData*>(data);
  // An empty std::function throws when called, so a menu without a handler has to be caught here.
  if (*activate->handler) (*activate->handler)(activate->id);
}

void free_activate(gpointer data, GClosure* /*closure*/) {
  delete static_cast<ActivateData*>(data);
}

}  // namespace

// Can block its caller, for up to 2000 ms in the name query alone. A missing bus, an error reply
// and a timeout all come back as false.
bool status_notifier_host_present() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
      2000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

std::expected<std::shared_ptr<shell::TrayBackend>, shell::Error> build_indicator_tray(
    shell::TrayOptions options, const fs::path& icon_dir, PostToMain post) {
  if (!shell::looks_like_png(options.png)) return std::unexpected(shell::Error::icon_invalid);
  if (!status_notifier_host_present()) return std::unexpected(shell::Error::tray_unavailable);
  std::error_code error;
  fs::create_directories(icon_dir, error);
  // create_directories leaves the mode of an existing folder alone, so access is narrowed to the
  // owner on every build.
  if (error || ::chmod(icon_dir.c_str(), 0700) != 0)
    return std::unexpected(shell::Error::runtime_folder_failed);
  const auto name = icon_name(options.png);
  if (!write_icon(icon_dir, name, options.png)) return std::unexpected(shell::Error::runtime_folder_failed);

  AppIndicator* indicator =
      app_indicator_new(options.id.c_str(), name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_icon_theme_path(indicator, icon_dir.c_str());
  app_indicator_set_icon_full(indicator, name.c_str(), "Kelvanto");
  app_indicator_set_title(indicator, options.tooltip.c_str());

  GtkWidget* menu = gtk_menu_new();
  // on_menu can be moved out only once, so it goes into a shared holder before the loop.
  auto handler = std::make_shared<shell::MenuHandler>(std::move(options.on_menu));
  for (const auto& entry : options.menu) {
    const auto* item = std::get_if<shell::MenuItem>(&entry);
    if (!item) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
      continue;
    }
    GtkWidget* widget = gtk_menu_item_new_with_label(item->text().c_str());
    gtk_widget_set_sensitive(widget, item->enabled());
    g_signal_connect_data(widget, "activate", G_CALLBACK(on_activate), new ActivateData{item->id(), handler},
                          free_activate, GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    // The menu lives as long as the indicator, which lives until the process ends.
    g_object_ref(widget);
    // The closure holds a bare widget pointer and relies on the extra reference taken above.
    // `post` is copied into each observer, which is why it is moved only in the return statement.
    item->observe([post, widget](const shell::MenuItem& changed) {
      post([widget, text = changed.text(), enabled = changed.enabled()] {
        gtk_menu_item_set_label(GTK_MENU_ITEM(widget), text.c_str());
        gtk_widget_set_sensitive(widget, enabled);
      });
    });
  }
  // GTK 3 widgets start hidden, so the entries must be shown for the menu to have visible content.
  gtk_widget_show_all(menu);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  // A new indicator starts out passive; this is what makes it appear, after its icon and menu are
  // in place.
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::make_shared<IndicatorTray>(indicator, icon_dir, std::move(post));
}

}  // namespace kelvanto::shell_gtk
