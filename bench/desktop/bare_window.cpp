// Reference for the window's start-up: the least a WebKitGTK window can do to
// get a message from a page on a custom scheme. Writes "<unix ms> message" to
// the file named by TQ_DESKTOP_TRACE when the page's message arrives, then ends.
// With a folder argument it serves that folder instead (our front end from
// disk) and posts the message at DOMContentLoaded, to split the page's own
// cost from the shell's.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

// Opens one WebKitGTK window on a page served by this same process and notes the time when the
// page posts its message. main wires up the scheme and the message handler, then waits in the GTK
// loop, from which WebKit calls serve for requests and message for the post. gRoot selects the
// built-in page or a folder, so it is set before the load starts. message quits the loop, which
// lets main return.
static const char kPage[] =
    "<!DOCTYPE html><html><head><meta charset=\"UTF-8\"></head><body>"
    "<script>window.webkit.messageHandlers.bench.postMessage('ready');</script></body></html>";

static const char* gRoot = nullptr;

static void serve(WebKitURISchemeRequest* request, gpointer) {
  if (gRoot != nullptr) {
    std::string path = std::string(gRoot) + webkit_uri_scheme_request_get_path(request);
    gchar* data = nullptr;
    gsize size = 0;
    if (!g_file_get_contents(path.c_str(), &data, &size, nullptr)) {
      GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, e);
      g_error_free(e);
      return;
    }
    // The stream takes over data and releases it with g_free, so it must not be freed here as
    // well.
    GInputStream* s = g_memory_input_stream_new_from_data(data, size, g_free);
    WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(s, size);
    const char* type = g_str_has_suffix(path.c_str(), ".css")  ? "text/css"
                       : g_str_has_suffix(path.c_str(), ".js") ? "text/javascript"
                                                               : "text/html";
    webkit_uri_scheme_response_set_content_type(r, type);
    webkit_uri_scheme_request_finish_with_response(request, r);
    g_object_unref(r);
    g_object_unref(s);
    return;
  }
  // sizeof counts the closing NUL, so one is taken off to keep it out of the page. kPage is
  // static, hence no free function.
  GInputStream* s = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, nullptr);
  WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(s, sizeof kPage - 1);
  webkit_uri_scheme_response_set_content_type(r, "text/html");
  webkit_uri_scheme_request_finish_with_response(request, r);
  g_object_unref(r);
  g_object_unref(s);
}

static void message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
  // ms holds microseconds: 1700000000123456 is printed as 1700000000123.456, milliseconds with
  // three decimals.
  auto ms = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::system_clock::now().time_since_epoch()).count();
  if (const char* path = std::getenv("TQ_DESKTOP_TRACE")) {
    if (FILE* f = std::fopen(path, "a")) {
      std::fprintf(f, "%lld.%03lld message\n", static_cast<long long>(ms / 1000), static_cast<long long>(ms % 1000));
      std::fclose(f);
    }
  }
  gtk_main_quit();
}

int main(int argc, char** argv) {
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  if (argc > 1) gRoot = argv[1];
  WebKitWebContext* ctx = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(ctx, "bench", serve, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(ctx), "bench");
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  g_signal_connect(ucm, "script-message-received::bench", G_CALLBACK(message), nullptr);
  // Registered only after the signal is connected, so no message can arrive before there is a
  // callback for it.
  webkit_user_content_manager_register_script_message_handler(ucm, "bench");
  if (gRoot != nullptr) {
    // Injected at document start so that the listener exists before DOMContentLoaded fires; a page
    // from disk need not post anything itself.
    WebKitUserScript* us = webkit_user_script_new(
        "document.addEventListener('DOMContentLoaded', () => window.webkit.messageHandlers.bench.postMessage('ready'));",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, us);
    webkit_user_script_unref(us);
  }
  // The context and the content manager can be given only at construction, so they are passed as
  // properties here.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 1400, 900);
  gtk_container_add(GTK_CONTAINER(win), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://app/index.html");
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
