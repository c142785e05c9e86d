// A client for the e2e tests that plays the desktop's part in an activation: it opens a window that
// fills the screen (covering whatever is below it), and once that window has the keyboard focus
// it gets what a notification server or a launcher hands on for the click it handles: on Wayland
// an xdg-activation token from the compositor, on X11 a startup id carrying the server's time.
// It prints "token <token>" and stays open until its standard input closes.
#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "xdg-activation-v1-client-protocol.h"

static struct xdg_activation_v1* activation;
static struct wl_surface* our_surface;
static struct wl_seat* seat;
static gboolean asked;

static void on_global(void* data, struct wl_registry* reg, uint32_t name, const char* iface, uint32_t version) {
  (void)data;
  (void)version;
  if (strcmp(iface, xdg_activation_v1_interface.name) == 0) {
    activation = wl_registry_bind(reg, name, &xdg_activation_v1_interface, 1);
  }
}
static void on_global_remove(void* data, struct wl_registry* reg, uint32_t name) {
  (void)data;
  (void)reg;
  (void)name;
}
static const struct wl_registry_listener registry_listener = {on_global, on_global_remove};

static void on_token_done(void* data, struct xdg_activation_token_v1* token, const char* text) {
  (void)data;
  printf("token %s\n", text);
  fflush(stdout);
  xdg_activation_token_v1_destroy(token);
}
static const struct xdg_activation_token_v1_listener token_listener = {on_token_done};

// The token is tied to the input event that gave us the focus: the keyboard's enter serial.
static void on_enter(void* data, struct wl_keyboard* kb, uint32_t serial, struct wl_surface* surface,
                     struct wl_array* keys) {
  (void)data;
  (void)kb;
  (void)keys;
  if (asked || surface != our_surface || !activation) return;
  asked = TRUE;
  struct xdg_activation_token_v1* token = xdg_activation_v1_get_activation_token(activation);
  xdg_activation_token_v1_add_listener(token, &token_listener, NULL);
  xdg_activation_token_v1_set_serial(token, serial, seat);
  xdg_activation_token_v1_set_surface(token, surface);
  xdg_activation_token_v1_commit(token);
}
static void on_keymap(void* d, struct wl_keyboard* k, uint32_t f, int32_t fd, uint32_t s) {
  (void)d;
  (void)k;
  (void)f;
  (void)s;
  close(fd);
}
static void on_leave(void* d, struct wl_keyboard* k, uint32_t s, struct wl_surface* sf) {
  (void)d;
  (void)k;
  (void)s;
  (void)sf;
}
static void on_key(void* d, struct wl_keyboard* k, uint32_t s, uint32_t t, uint32_t key, uint32_t st) {
  (void)d;
  (void)k;
  (void)s;
  (void)t;
  (void)key;
  (void)st;
}
static void on_modifiers(void* d, struct wl_keyboard* k, uint32_t s, uint32_t a, uint32_t b, uint32_t c,
                         uint32_t g) {
  (void)d;
  (void)k;
  (void)s;
  (void)a;
  (void)b;
  (void)c;
  (void)g;
}
static void on_repeat(void* d, struct wl_keyboard* k, int32_t r, int32_t del) {
  (void)d;
  (void)k;
  (void)r;
  (void)del;
}
static const struct wl_keyboard_listener keyboard_listener = {on_keymap, on_enter,     on_leave,
                                                              on_key,    on_modifiers, on_repeat};

static gboolean on_stdin(GIOChannel* ch, GIOCondition cond, gpointer data) {
  (void)ch;
  (void)cond;
  (void)data;
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

static gboolean on_x11_focus(GtkWidget* w, GdkEvent* ev, gpointer data) {
  (void)ev;
  (void)data;
  if (!asked) {
    asked = TRUE;
    printf("token qv-activation-client_TIME%u\n", gdk_x11_get_server_time(gtk_widget_get_window(w)));
    fflush(stdout);
  }
  return FALSE;
}

static GtkWidget* cover(GdkDisplay* display) {
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "activation-client");
  GdkRectangle r = {0, 0, 1280, 800};
  GdkMonitor* mon = gdk_display_get_monitor(display, 0);
  if (mon) gdk_monitor_get_geometry(mon, &r);
  gtk_window_set_default_size(GTK_WINDOW(win), r.width, r.height);
  gtk_widget_realize(win);
  return win;
}

static void run(void) {
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, G_IO_IN | G_IO_HUP | G_IO_ERR, on_stdin, NULL);
  gtk_main();
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GdkDisplay* display = gdk_display_get_default();
  if (GDK_IS_X11_DISPLAY(display)) {
    GtkWidget* win = cover(display);
    g_signal_connect(win, "focus-in-event", G_CALLBACK(on_x11_focus), NULL);
    gtk_widget_show_all(win);
    gtk_window_present(GTK_WINDOW(win));
    run();
    return 0;
  }
  if (!GDK_IS_WAYLAND_DISPLAY(display)) {
    fprintf(stderr, "activation_client: neither X11 nor Wayland\n");
    return 2;
  }
  struct wl_display* wl = gdk_wayland_display_get_wl_display(display);
  struct wl_registry* reg = wl_display_get_registry(wl);
  wl_registry_add_listener(reg, &registry_listener, NULL);
  wl_display_roundtrip(wl);
  if (!activation) {
    fprintf(stderr, "activation_client: the compositor has no xdg-activation\n");
    return 2;
  }

  GtkWidget* win = cover(display);
  our_surface = gdk_wayland_window_get_wl_surface(gtk_widget_get_window(win));
  seat = gdk_wayland_seat_get_wl_seat(gdk_display_get_default_seat(display));
  struct wl_keyboard* kb = wl_seat_get_keyboard(seat);
  wl_keyboard_add_listener(kb, &keyboard_listener, NULL);
  gtk_widget_show_all(win);
  run();
  return 0;
}
