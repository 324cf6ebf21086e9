/* The anchor of the app's footprint bench (bench/app_footprint.py): a bare
 * GTK window with a WebKitGTK view, all settings left at their defaults,
 * loading the app's own embedded page through a custom scheme. Page calls get
 * fixed answers that put the page on the dashboard with the relay online and
 * the statistics read from a file, so the page does what it does in the app.
 * Prints "probe: page loaded monotonic_ms=N" at the load event, like the app.
 *
 *   orvane_bare_page [--stats FILE]
 */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <webkit2/webkit2.h>

/* The page files as the app embeds them (src/page). */
extern const char* orvane_page_file(const char* name, unsigned long* size);

static gchar* stats_json = NULL;

static void answer(WebKitURISchemeRequest* request, GBytes* bytes, const char* type) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, (gint64)g_bytes_get_size(bytes));
  webkit_uri_scheme_response_set_content_type(response, type);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

static void on_request(WebKitURISchemeRequest* request, gpointer unused) {
  (void)unused;
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (path == NULL || strcmp(path, "/") == 0 || path[0] == '\0') path = "/index.html";
  if (g_str_has_prefix(path, "/ipc/")) {
    const char* name = path + 5;
    gchar* body;
    if (strcmp(name, "GetInfo") == 0) {
      body = g_strdup("{\"data\":{\"configured\":true,\"username\":\"demo\",\"server\":\"http://127.0.0.1\",\"has_key\":true}}\n");
    } else if (strcmp(name, "GetStatus") == 0) {
      body = g_strdup("{\"data\":{\"online\":true,\"detail\":\"已连接，等待请求\",\"since\":1765790000,\"req_handled\":0}}\n");
    } else if (strcmp(name, "GetStats") == 0 && stats_json != NULL) {
      body = g_strdup_printf("{\"data\":%s}\n", stats_json);
    } else {
      body = g_strdup("{\"data\":null}\n");
    }
    GBytes* bytes = g_bytes_new_take(body, strlen(body));
    answer(request, bytes, "application/json");
    g_bytes_unref(bytes);
    return;
  }
  unsigned long size = 0;
  const char* data = orvane_page_file(path + 1, &size);
  GBytes* bytes = data != NULL ? g_bytes_new_static(data, size) : NULL;
  if (bytes == NULL) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const char* type = g_str_has_suffix(path, ".html") ? "text/html"
                     : g_str_has_suffix(path, ".js") ? "text/javascript"
                     : g_str_has_suffix(path, ".css") ? "text/css"
                                                      : "application/octet-stream";
  answer(request, bytes, type);
  g_bytes_unref(bytes);
}

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer unused) {
  (void)view;
  (void)unused;
  if (event != WEBKIT_LOAD_FINISHED) return;
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  fprintf(stderr, "probe: page loaded monotonic_ms=%lld\n", (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--stats") == 0 && !g_file_get_contents(argv[i + 1], &stats_json, NULL, NULL)) return 2;
  }
  gtk_init(NULL, NULL);
  webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), "orvane", on_request, NULL, NULL);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1080, 740);
  GtkWidget* view = webkit_web_view_new();
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "orvane://app/");
  gtk_widget_show_all(window);
  gtk_main();
  g_free(stats_json);
  return 0;
}
