// The start-up window's own process (see gtk_view.cpp): a GTK window that
// shows the lines its parent sends on a socket. Built as the start-up window
// module (platform/desktop_module.h), so only this child process loads GTK.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/gtk_display.h"
#include "platform/desktop_module.h"
#include "startupui/startup_window.h"

namespace pelorvane::startupui {
namespace {

constexpr int kWidth = 430;
constexpr int kHeight = 170;

struct ChildState {
  GtkWidget* message = nullptr;
  GtkWidget* percent = nullptr;
  GtkWidget* bar = nullptr;
  std::string buffer;
  bool closed = false;   // "C" or the end of input arrived
  bool looping = false;  // gtk_main runs
};

void endChild(ChildState* st) {
  st->closed = true;
  if (st->looping) gtk_main_quit();
}

void applyLine(ChildState* st, const std::string& line) {
  if (line == "C") {
    endChild(st);
    return;
  }
  if (line.size() < 3 || line[0] != 'U' || line[1] != ' ') return;
  size_t sp = line.find(' ', 2);
  if (sp == std::string::npos) return;
  int pct = std::atoi(line.substr(2, sp - 2).c_str());
  pct = pct < 0 ? 0 : (pct > 100 ? 100 : pct);
  std::string text = line.substr(sp + 1);
  gtk_label_set_text(GTK_LABEL(st->message), text.c_str());
  gtk_label_set_text(GTK_LABEL(st->percent), (std::to_string(pct) + "%").c_str());
  gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(st->bar), pct / 100.0);
}

// Reads what is there and applies its lines; false once the input ended.
bool readInput(ChildState* st, int fd) {
  char buf[1024];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  if (n <= 0) {
    endChild(st);
    return false;
  }
  st->buffer.append(buf, size_t(n));
  if (st->buffer.size() > 65536) st->buffer.clear();  // never grows without bound
  size_t pos;
  while ((pos = st->buffer.find('\n')) != std::string::npos) {
    std::string line = st->buffer.substr(0, pos);
    st->buffer.erase(0, pos + 1);
    applyLine(st, line);
  }
  return true;
}

gboolean onInput(gint fd, GIOCondition, gpointer data) {
  return readInput(static_cast<ChildState*>(data), fd) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

// Applies the lines that arrived before the window could be shown.
void drainPending(ChildState* st, int fd) {
  pollfd p{fd, POLLIN, 0};
  while (!st->closed && ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
    if (!readInput(st, fd)) return;
  }
}

// The program icon at size × size pixels; null when it cannot be drawn.
GdkPixbuf* programIcon(std::string_view svg, int size) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("svg", nullptr);
  if (!loader) return nullptr;
  gdk_pixbuf_loader_set_size(loader, size, size);
  GdkPixbuf* pix = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(svg.data()), svg.size(),
                              nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pix = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pix) g_object_ref(pix);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pix;
}

GtkWidget* placeLabel(GtkWidget* fixed, const char* text, int x, int y, int w, int h, float xalign) {
  GtkWidget* l = gtk_label_new(text);
  gtk_label_set_xalign(GTK_LABEL(l), xalign);
  gtk_widget_set_size_request(l, w, h);
  gtk_fixed_put(GTK_FIXED(fixed), l, x, y);
  return l;
}

void runShown(GtkWidget* win, int fd, ChildState* st);

int runChild(int fd, const char* className, const char* programName, std::string_view icon) {
  // WM_CLASS: the window's class and the program it belongs to.
  g_set_prgname(className);
  if (!platform::OpenGtkDisplay()) {
    std::fputs("startup window: the display cannot be opened\n", stderr);
    return 1;
  }
  gdk_set_program_class(programName);
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css,
                                  "window { background-color: #ffffff; border: 1px solid #a0a0a0; }"
                                  "label { color: rgb(51,51,51); }"
                                  "progressbar trough { min-height: 12px; }"
                                  "progressbar progress { min-height: 12px; background-color: rgb(237,116,36);"
                                  " background-image: none; border-color: rgb(237,116,36); }",
                                  -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), std::string(kWindowTitle).c_str());
  gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(win), TRUE);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(win), TRUE);
  gtk_window_set_accept_focus(GTK_WINDOW(win), FALSE);
  gtk_window_set_focus_on_map(GTK_WINDOW(win), FALSE);
  gtk_window_set_resizable(GTK_WINDOW(win), FALSE);
  gtk_window_set_type_hint(GTK_WINDOW(win), GDK_WINDOW_TYPE_HINT_SPLASHSCREEN);
  gtk_widget_set_size_request(win, kWidth, kHeight);

  GdkRectangle geo{0, 0, 0, 0};
  if (GdkMonitor* mon = gdk_display_get_primary_monitor(gdk_display_get_default())) {
    gdk_monitor_get_geometry(mon, &geo);
  } else if (GdkMonitor* first = gdk_display_get_monitor(gdk_display_get_default(), 0)) {
    gdk_monitor_get_geometry(first, &geo);
  }
  int x = (geo.width - kWidth) / 2, y = (geo.height - kHeight) / 2;
  gtk_window_move(GTK_WINDOW(win), geo.x + (x < 1 ? 0 : x), geo.y + (y < 1 ? 0 : y));

  GtkWidget* fixed = gtk_fixed_new();
  gtk_container_add(GTK_CONTAINER(win), fixed);
  ChildState st;
  GdkPixbuf* large = programIcon(icon, 64);
  GdkPixbuf* small = programIcon(icon, 34);
  if (large) gtk_window_set_icon(GTK_WINDOW(win), large);
  if (small) gtk_fixed_put(GTK_FIXED(fixed), gtk_image_new_from_pixbuf(small), 28, 25);
  placeLabel(fixed, std::string(kProductTitle).c_str(), 80, 30, 300, 25, 0.0f);
  st.message = placeLabel(fixed, std::string(kOpening).c_str(), 28, 83, 300, 24, 0.0f);
  st.percent = placeLabel(fixed, "5%", 330, 83, 68, 24, 1.0f);
  st.bar = gtk_progress_bar_new();
  gtk_widget_set_size_request(st.bar, 370, 12);
  gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(st.bar), 0.05);
  gtk_fixed_put(GTK_FIXED(fixed), st.bar, 28, 118);

  g_signal_connect(win, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     gtk_main_quit();
                     return TRUE;
                   }),
                   nullptr);
  // Closed before the window could be shown: it never is.
  drainPending(&st, fd);
  if (!st.closed) {
    g_unix_fd_add(fd, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), onInput, &st);
    runShown(win, fd, &st);
  }
  gtk_widget_destroy(win);
  if (large) g_object_unref(large);
  if (small) g_object_unref(small);
  g_object_unref(css);
  return 0;
}

void runShown(GtkWidget* win, int fd, ChildState* st) {
  gtk_window_set_keep_above(GTK_WINDOW(win), TRUE);
  // Stays above the main window while it opens (also without a window manager).
  g_timeout_add(250, +[](gpointer w) -> gboolean {
    if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w))) gdk_window_raise(gw);
    return G_SOURCE_CONTINUE;
  }, win);
  gtk_widget_show_all(win);
  (void)::send(fd, "S\n", 2, MSG_NOSIGNAL | MSG_DONTWAIT);
  st->looping = true;
  gtk_main();
  st->looping = false;
}

}  // namespace

}  // namespace pelorvane::startupui

extern "C" {

__attribute__((visibility("default"))) extern const int pelorvane_desktop_module_abi;
const int pelorvane_desktop_module_abi = pelorvane::platform::kDesktopModuleAbi;

// Runs the window on descriptor fd until "C" or the end of input; the exit
// status of the child process.
__attribute__((visibility("default"))) int pelorvane_startup_window_run(int fd, const char* className,
                                                                           const char* programName,
                                                                           const char* iconSvg, size_t iconLen) {
  return pelorvane::startupui::runChild(fd, className, programName, std::string_view(iconSvg, iconLen));
}

// An error box in this process, modal and above other windows; returns once
// the user closed it. Nonzero when no display could be opened.
__attribute__((visibility("default"))) int pelorvane_startup_message_box(const char* title, const char* text) {
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                          text ? text : "");
  gtk_window_set_title(GTK_WINDOW(box), title ? title : "");
  gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
  gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  while (gtk_events_pending()) gtk_main_iteration();
  return 0;
}

}  // extern "C"
