/*
 * Detects whether a tray host runs, trying two ways and reporting true if either answers. It first
 * asks the session bus whether the StatusNotifier watcher name has an owner, then checks the X11
 * system-tray selection of the default screen. Each check returns false on any failure instead of
 * throwing.
 */
#include "tray/gtk/tray_host.h"

#include <gdk/gdk.h>
#include <gio/gio.h>

#include <string>
// Xlib last: it defines macros (None, Status, Bool) that would clash with other headers.
#include <gdk/gdkx.h>
#include <X11/Xlib.h>

namespace murkle::tray {

namespace {

bool statusNotifierWatcherPresent() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus == nullptr) {
    g_clear_error(&err);
    return false;
  }
  // The call waits at most 2000 ms, so a stalled bus delays start-up by up to two seconds and then
  // counts as no watcher.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
      nullptr, &err);
  gboolean owned = FALSE;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  } else {
    g_clear_error(&err);
  }
  g_object_unref(bus);
  return owned;
}

bool xembedTrayPresent() {
  GdkDisplay* display = gdk_display_get_default();
  // Under Wayland, or with no display, there is no X11 selection to ask.
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = gdk_x11_display_get_xdisplay(display);
  int screen = XDefaultScreen(x);
  // The selection name carries the screen number: screen 0 gives _NET_SYSTEM_TRAY_S0.
  std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
  Atom atom = XInternAtom(x, selection.c_str(), False);
  return XGetSelectionOwner(x, atom) != 0;
}

}  // namespace

bool trayHostPresent() { return statusNotifierWatcherPresent() || xembedTrayPresent(); }

}  // namespace murkle::tray
