// A bare WebKitGTK window, for measuring the program against the floor of its toolkit:
//   quillomer_bare_webview DIR [ROUNDS [SCRIPT]]
// serves the files of DIR on bare://localhost/ (POST bare://localhost/echo answers its body back at
// once, as the program's command scheme would a no-op; POST bare://localhost/sink reads the whole
// body and answers null, as a command that takes a large body would at the least; POST
// bare://localhost/note prints its body on a line of its own at once, so that a driver outside can
// follow the page), opens a 1280 x 820 window on index.html, painted as the program paints on this
// machine (without compositing when no GPU draws), and, once the page has loaded, prints one JSON
// line and exits:
//   {"loadedAtMs": <Unix ms when the load finished>, "echoMeanMs": [<mean per call of each run>],
//    "script": <what SCRIPT answered, or null>}
// The page's round trip runs ROUNDS calls one after the other, five times (0 skips it). SCRIPT, a
// file holding the text of an async function, is then called with the sink's and the echo's URLs.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "shell/gl_probe.hpp"

namespace {

std::string g_dir;
int g_rounds = 300;
std::string g_script;

void finish(WebKitURISchemeRequest* request, int status, const char* type, std::string body) {
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, type);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

std::string read_body(WebKitURISchemeRequest* request) {
  std::string body;
  if (GInputStream* in = webkit_uri_scheme_request_get_http_body(request)) {
    char buffer[16 * 1024];
    gssize n;
    while ((n = g_input_stream_read(in, buffer, sizeof buffer, nullptr, nullptr)) > 0) body.append(buffer, static_cast<size_t>(n));
    g_object_unref(in);
  }
  return body;
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path == "/note") {
    std::string body = read_body(request);
    std::printf("%s\n", body.c_str());
    std::fflush(stdout);
    finish(request, 200, "application/json", "null");
    return;
  }
  if (path == "/sink") {
    std::size_t total = 0;
    if (GInputStream* in = webkit_uri_scheme_request_get_http_body(request)) {
      char buffer[64 * 1024];
      gssize n;
      while ((n = g_input_stream_read(in, buffer, sizeof buffer, nullptr, nullptr)) > 0) total += static_cast<std::size_t>(n);
      g_object_unref(in);
    }
    finish(request, total > 0 ? 200 : 400, "application/json", "null");
    return;
  }
  if (path == "/echo") {
    finish(request, 200, "application/json", read_body(request));
    return;
  }
  if (path.find("..") != std::string::npos) return finish(request, 403, "text/plain", "Forbidden");
  gchar* contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents((g_dir + path).c_str(), &contents, &length, nullptr)) return finish(request, 404, "text/plain", "Not found");
  std::string body(contents, length);
  g_free(contents);
  const char* type = path.ends_with(".html") ? "text/html" : path.ends_with(".js") ? "text/javascript" : path.ends_with(".css") ? "text/css" : "application/octet-stream";
  finish(request, 200, type, std::move(body));
}

void done_measuring(GObject* view, GAsyncResult* result, gpointer loaded_at) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  std::string echo = "[]";
  std::string scripted = "null";
  if (value) {
    gchar* text = jsc_value_to_json(value, 0);
    if (text) {
      // [echo means, what the script answered]
      std::string both = text;
      auto cut = both.find("],");
      if (both.size() > 2 && cut != std::string::npos) {
        echo = both.substr(1, cut);
        scripted = both.substr(cut + 2, both.size() - cut - 3);
      }
    }
    g_free(text);
    g_object_unref(value);
  } else if (error) {
    std::fprintf(stderr, "bare: %s\n", error->message);
    g_error_free(error);
  }
  std::printf("{\"loadedAtMs\": %.3f, \"echoMeanMs\": %s, \"script\": %s}\n", *static_cast<double*>(loaded_at), echo.c_str(),
              scripted.c_str());
  std::fflush(stdout);
  delete static_cast<double*>(loaded_at);
  gtk_main_quit();
}

void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto* loaded_at = new double(static_cast<double>(g_get_real_time()) / 1000.0);
  std::string script =
      "const rounds = " + std::to_string(g_rounds) + ";\n"
      "const post = () => fetch('bare://localhost/echo', { method: 'POST', body: '{}' }).then((r) => r.text());\n"
      "const run = async () => { const t = performance.now(); for (let i = 0; i < rounds; i++) await post(); return (performance.now() - t) / rounds };\n"
      "const means = [];\n"
      "if (rounds > 0) { await run(); for (let i = 0; i < 5; i++) means.push(await run()) }\n"
      "const script = " + (g_script.empty() ? std::string("null") : "(" + g_script + ")") + ";\n"
      "const scripted = script ? await script('bare://localhost/sink', 'bare://localhost/echo') : null;\n"
      "return [means, scripted];";
  webkit_web_view_call_async_javascript_function(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                 done_measuring, loaded_at);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [ROUNDS]\n", argv[0]);
    return 2;
  }
  g_dir = argv[1];
  if (argc > 2) g_rounds = std::atoi(argv[2]);
  if (argc > 3) {
    gchar* text = nullptr;
    if (!g_file_get_contents(argv[3], &text, nullptr, nullptr)) {
      std::fprintf(stderr, "cannot read %s\n", argv[3]);
      return 2;
    }
    g_script = text;
    g_free(text);
  }
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "bare");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bare");
  webkit_web_context_register_uri_scheme(context, "bare", serve, nullptr, nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  WebKitSettings* settings = webkit_settings_new();
  if (!shell::gpu_renders()) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
  g_object_unref(settings);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
