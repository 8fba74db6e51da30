/*
 * Switches GTK between the program's own theme and the desktop's by setting or clearing GTK_THEME,
 * with InUse recording whether the program set it. InitGtkWithSkinTheme names the theme before GTK
 * starts, and UseSkinTheme and UseDesktopTheme change it later and then make GTK reload. A
 * GTK_THEME that the program did not set is never changed.
 */
#include "platform/linux/gtk/SkinTheme.h"

#include <gtk/gtk.h>

#include <optional>
#include <thread>

// Generated from SkinTheme.gresource.xml: makes the theme a resource.
extern "C" void varo_skin_theme_register_resource();

namespace varo::platform {
namespace {

constexpr const char* kVariable = "GTK_THEME";
constexpr const char* kThemeName = "VaroSkin";

// Whether GTK_THEME names the program's theme. The window's thread.
bool InUse = false;

void NameTheTheme() {
  // The static registers the resource only once, however often the theme is named again.
  static const bool registered = (varo_skin_theme_register_resource(), true);
  static_cast<void>(registered);
  g_setenv(kVariable, kThemeName, TRUE);
  InUse = true;
}

// GTK loads its theme again: GTK_THEME's if set, else the desktop's.
void ReloadTheme() {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) {
    return;
  }
  gchar* name = nullptr;
  g_object_get(settings, "gtk-theme-name", &name, nullptr);
  // Setting the name that GTK already has is how its theme gets loaded again, reading GTK_THEME
  // anew.
  g_object_set(settings, "gtk-theme-name", name, nullptr);
  g_free(name);
}

}  // namespace

bool InitGtkWithSkinTheme(int* argc, char*** argv, void (*beside)()) {
  if (!InUse && g_getenv(kVariable) == nullptr) {
    NameTheTheme();
  }
  std::optional<std::thread> thread;
  if (beside != nullptr && g_getenv("DESKTOP_STARTUP_ID") == nullptr) {
    // The thread starts only after NameTheTheme has written the environment, so beside never reads
    // it during that write.
    thread.emplace(beside);
  } else if (beside != nullptr) {
    beside();
  }
  const bool initialised = gtk_init_check(argc, argv);
  if (thread) {
    thread->join();
  }
  // If GTK could not start, the environment goes back to how it was before.
  if (!initialised && InUse) {
    g_unsetenv(kVariable);
    InUse = false;
  }
  return initialised;
}

void UseSkinTheme() {
  if (InUse || g_getenv(kVariable) != nullptr) {
    return;
  }
  NameTheTheme();
  ReloadTheme();
}

void UseDesktopTheme() {
  if (!InUse) {
    return;
  }
  g_unsetenv(kVariable);
  InUse = false;
  ReloadTheme();
}

bool SkinThemeInUse() {
  return InUse;
}

}  // namespace varo::platform
