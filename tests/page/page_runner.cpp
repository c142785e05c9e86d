// Runs in-page test cases against the splash page in a real WebKitGTK view.
//
//   page_runner --assets DIR --config app.json --harness harness.js --cases cases.js
//               [--shots DIR] [--only SUBSTRING]
//
// The page is served by a small loopback HTTP server with the shell's own content types and
// Content-Security-Policy (read from the compiled-in configuration file), so a page that
// needs inline script or style fails here as it would in the shell. The same server answers
// /console/... with a stand-in console page, the target of the page's location.replace.
//
// Each case gets a fresh window and view (so its history starts empty). The harness and the
// case file are injected at document start; the runner then performs the case's steps: in-page
// steps through __qvHarness.step(k), the rest here (see run_native).
#include <cairo.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Bounds each wait on the main loop: a page load, a JavaScript step, a snapshot or reading the
// case list.
constexpr int kStepTimeoutMs = 10000;
constexpr int kWindowWidth = 1180;  // the main window's first-launch inner size
constexpr int kWindowHeight = 780;

// Reads a whole file as bytes; a file that cannot be read ends the process with status 2, the same
// as a usage error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "page_runner: cannot read %s\n", p.c_str());
    std::exit(2);
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- loopback server ------------------------------------------------------------------------

struct Site {
  // Asset files are read from here on every request, not cached.
  fs::path assets;
  std::map<std::string, std::string> types;  // asset name -> content type
  std::string csp;
};

// Builds a complete HTTP/1.1 answer. Every status but 200 gets the reason Not Found. Each extra
// header must end in CRLF because extra is spliced in before Cache-Control. Connection: close
// matches serve, which closes the socket after one reply.
std::string http_response(int status, const std::string& type, const std::string& body,
                          const std::string& extra = {}) {
  const char* reason = status == 200 ? "OK" : "Not Found";
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  head += "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  head += extra + "Cache-Control: no-cache\r\nConnection: close\r\n\r\n";
  return head + body;
}

std::string answer(const Site& site, const std::string& target) {
  // Query and fragment are dropped, so /index.html?x#y maps to the asset index.html.
  std::string path = target.substr(0, target.find_first_of("?#"));
  // Any path under /console/ gets the same small page whatever follows the prefix; read_plan and
  // the leave step depend on this.
  if (path.rfind("/console/", 0) == 0) {
    return http_response(200, "text/html; charset=utf-8",
                         "<!doctype html><meta charset=utf-8><title>console</title><p>console");
  }
  // The root path / becomes index.html; any other name must be a key of the configuration's asset
  // map or the answer is 404.
  std::string name = path.size() > 1 ? path.substr(1) : "index.html";
  auto it = site.types.find(name);
  if (it == site.types.end()) return http_response(404, "text/plain", "not found");
  std::string extra = "Content-Security-Policy: " + site.csp + "\r\nX-Content-Type-Options: nosniff\r\n";
  // A listed asset that is missing on disk makes read_file end the whole runner rather than answer
  // 404.
  return http_response(200, it->second, read_file(site.assets / name), extra);
}

// Runs on a service thread for each connection and only reads the Site. It reads until the blank
// line that ends the headers, or until 64 KiB, and never reads a body; a connection that closes
// early gets no reply.
gboolean serve(GThreadedSocketService*, GSocketConnection* conn, GObject*, gpointer data) {
  const Site& site = *static_cast<const Site*>(data);
  GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(conn));
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(conn));
  std::string head;
  char buf[2048];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
    if (n <= 0) return TRUE;
    head.append(buf, static_cast<size_t>(n));
  }
  // Only the request line is used: for "GET /index.html HTTP/1.1" the target is /index.html, and
  // the method is not checked.
  std::istringstream line(head.substr(0, head.find("\r\n")));
  std::string method, target;
  line >> method >> target;
  std::string reply = answer(site, target);
  g_output_stream_write_all(out, reply.data(), reply.size(), nullptr, nullptr, nullptr);
  g_io_stream_close(G_IO_STREAM(conn), nullptr, nullptr);
  return TRUE;
}

// Binds port 0 on IPv4 loopback and returns the port the system chose. The service is never
// stopped, so the Site passed in must live as long as the process.
guint16 start_server(Site* site) {
  // Up to 4 connections are handled at once, each on its own thread.
  GSocketService* svc = g_threaded_socket_service_new(4);
  GInetAddress* lo = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress* addr = g_inet_socket_address_new(lo, 0);
  GSocketAddress* bound = nullptr;
  GError* err = nullptr;
  if (!g_socket_listener_add_address(G_SOCKET_LISTENER(svc), addr, G_SOCKET_TYPE_STREAM,
                                     G_SOCKET_PROTOCOL_TCP, nullptr, &bound, &err)) {
    std::fprintf(stderr, "page_runner: cannot listen on loopback: %s\n", err->message);
    std::exit(2);
  }
  guint16 port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
  g_object_unref(bound);
  g_object_unref(addr);
  g_object_unref(lo);
  g_signal_connect(svc, "run", G_CALLBACK(serve), site);
  g_socket_service_start(svc);
  return port;
}

// ---- main loop helpers ----------------------------------------------------------------------

bool pump_until(const std::function<bool()>& done, int timeout_ms) {
  // The deadline is in microseconds, because g_get_monotonic_time counts them: 10000 ms becomes
  // 10,000,000.
  gint64 end = g_get_monotonic_time() + gint64{timeout_ms} * 1000;
  while (!done()) {
    if (g_get_monotonic_time() > end) return false;
    g_main_context_iteration(nullptr, TRUE);  // a 10 ms ticker keeps this from blocking long
  }
  return true;
}

// Runs the main loop for about ms milliseconds no matter what, so pending events such as a window
// teardown get processed.
void pump_for(int ms) {
  pump_until([] { return false; }, ms);
}

// ---- one case -------------------------------------------------------------------------------

struct Page {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  int finished = 0;       // completed loads so far
  std::string last_uri;   // address of the last completed load
  // Set by on_load_failed for unexpected failures; run_case checks it after every step.
  std::string load_error;
};

// Only finished loads are counted; callers compare finished with a count taken before a navigation
// to tell a new load from an earlier one.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent ev, gpointer data) {
  auto* page = static_cast<Page*>(data);
  if (ev != WEBKIT_LOAD_FINISHED) return;
  page->finished++;
  page->last_uri = webkit_web_view_get_uri(view);
}

// Returning FALSE lets WebKit go on with its default handling of the failure.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* err, gpointer data) {
  // A page that replaces itself cancels its own load; that is expected.
  if (!g_error_matches(err, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) &&
      !g_error_matches(err, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
    static_cast<Page*>(data)->load_error = std::string(uri) + ": " + err->message;
  }
  return FALSE;
}

struct Options {
  // Where PNG snapshots go; when empty, shot cases are skipped and the snapshot step does nothing.
  fs::path shots;
  // A case runs only if its name contains this substring; when empty, every case runs.
  std::string only;
};

struct Runner {
  Options opt;
  std::string base;     // http://127.0.0.1:<port>
  std::string scripts;  // harness + cases
  guint16 port = 0;

  // Builds a new window and view for one case. The injected script defines __qvCase with the case
  // index and server port ahead of the harness and case files. It installs the harness only for a
  // non-negative index, so read_plan's -1 loads the scripts without any case.
  Page open(int index) {
    Page page;
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    std::string src = "globalThis.__qvCase = {index: " + std::to_string(index) +
                      ", port: " + std::to_string(port) + "};\n" + scripts +
                      "\nif (__qvCase.index >= 0) __qvHarness.install(__qvCase);\n";
    // Injected into the top frame at document start, so the harness is in place before any page
    // script runs, on every load in this view.
    WebKitUserScript* us = webkit_user_script_new(src.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                  nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, us);
    webkit_user_script_unref(us);
    page.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    WebKitSettings* s = webkit_web_view_get_settings(page.view);
    // Software rendering only, matching the compositing switch set in main.
    webkit_settings_set_hardware_acceleration_policy(s, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // Page console output goes to stdout; read_plan's error message points there.
    webkit_settings_set_enable_write_console_messages_to_stdout(s, TRUE);
    page.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(page.window), kWindowWidth, kWindowHeight);
    gtk_container_add(GTK_CONTAINER(page.window), GTK_WIDGET(page.view));
    gtk_widget_show_all(page.window);
    return page;
  }

  // Destroying the window also destroys the view; the short pump lets that teardown run before the
  // next case opens.
  static void close(Page& page) {
    gtk_widget_destroy(page.window);
    pump_for(20);
  }

  // Runs __qvHarness.step(k) in the current page; returns an error text or "".
  std::string run_js(Page& page, size_t k) {
    struct Call {
      bool done = false;
      std::string value, error;
    };
    // Kept on the heap because after a timeout the callback can run after this function has
    // returned.
    auto* call = new Call;
    GCancellable* cancel = g_cancellable_new();
    // The step's result is turned into a string and parsed as JSON, so it must resolve to JSON
    // text such as {"ok":true} or {"ok":false,"error":"..."}.
    std::string body = "return await __qvHarness.step(" + std::to_string(k) + ");";
    webkit_web_view_call_async_javascript_function(
        page.view, body.c_str(), -1, nullptr, nullptr, nullptr, cancel,
        [](GObject* obj, GAsyncResult* res, gpointer data) {
          auto* c = static_cast<Call*>(data);
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(obj), res, &err);
          if (v) {
            char* s = jsc_value_to_string(v);
            c->value = s;
            g_free(s);
            g_object_unref(v);
          } else {
            c->error = err ? err->message : "no result";
            g_clear_error(&err);
          }
          c->done = true;
        },
        call);
    // On a timeout the call is cancelled and given 2 s more, so its callback can run and the Call
    // can be freed.
    if (!pump_until([&] { return call->done; }, kStepTimeoutMs)) {
      g_cancellable_cancel(cancel);
      pump_until([&] { return call->done; }, 2000);
      if (!call->done) return "step timed out";  // `call` stays alive for the late callback
      delete call;
      g_object_unref(cancel);
      return "step timed out";
    }
    g_object_unref(cancel);
    std::string out;
    if (!call->error.empty()) {
      out = "page script failed: " + call->error;
    } else {
      json r = json::parse(call->value, nullptr, false);
      if (r.is_discarded()) out = "bad step result: " + call->value;
      else if (!r.value("ok", false)) out = r.value("error", std::string("failed"));
    }
    delete call;
    return out;
  }

  // Waits for a load that finished after the count since and whose address starts with uri_prefix.
  // A since of 0 also accepts a load that happened earlier.
  std::string wait_load(Page& page, int since, const std::string& uri_prefix) {
    bool ok = pump_until([&] {
      return page.finished > since && page.last_uri.rfind(uri_prefix, 0) == 0;
    }, kStepTimeoutMs);
    if (ok) return {};
    return "no load of " + uri_prefix + " (last: " + page.last_uri + ")";
  }

  // Writes the visible part of the view to shots/name.png; without --shots it returns success at
  // once.
  std::string snapshot(Page& page, const std::string& name) {
    if (opt.shots.empty()) return {};
    struct Shot {
      bool done = false;
      cairo_surface_t* surface = nullptr;
    } shot;
    webkit_web_view_get_snapshot(
        page.view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* obj, GAsyncResult* res, gpointer data) {
          auto* s = static_cast<Shot*>(data);
          s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(obj), res, nullptr);
          s->done = true;
        },
        &shot);
    // The outcome of this wait is not checked; a snapshot still pending leaves surface null and is
    // reported as failed.
    pump_until([&] { return shot.done; }, kStepTimeoutMs);
    if (!shot.surface) return "snapshot failed";
    fs::create_directories(opt.shots);
    std::string file = (opt.shots / (name + ".png")).string();
    cairo_surface_write_to_png(shot.surface, file.c_str());
    cairo_surface_destroy(shot.surface);
    std::printf("# wrote %s\n", file.c_str());
    return {};
  }

  // Steps performed outside the page.
  std::string run_native(Page& page, const std::string& step) {
    // Each branch either returns an error text or falls through to the empty string at the end; an
    // unknown step fails the case.
    if (step == "hide") {
      gtk_widget_hide(page.window);
    } else if (step == "show") {
      gtk_widget_show(page.window);
    } else if (step == "leave") {
      // The load count is taken before navigating, so wait_load accepts only the new load.
      int n = page.finished;
      webkit_web_view_load_uri(page.view, (base + "/console/elsewhere").c_str());
      return wait_load(page, n, base + "/console/elsewhere");
    } else if (step == "back") {
      if (!webkit_web_view_can_go_back(page.view)) return "nothing to go back to";
      int n = page.finished;
      webkit_web_view_go_back(page.view);
      // Going back must reach the splash page again, index.html with any fragment.
      return wait_load(page, n, base + "/index.html");
    } else if (step == "console") {
      // Passes if the view has loaded a console address at any point since it opened, because the
      // count starts at 0.
      return wait_load(page, 0, base + "/console/");
    } else if (step == "noBack") {
      // Passes only when the view has no back entry; otherwise the error names the address that
      // entry leads to.
      if (webkit_web_view_can_go_back(page.view)) {
        WebKitBackForwardListItem* item =
            webkit_back_forward_list_get_back_item(webkit_web_view_get_back_forward_list(page.view));
        return std::string("a history entry leads back to ") + webkit_back_forward_list_item_get_uri(item);
      }
    } else if (step == "dark") {
      // The dark preference stays on for the rest of the case; run_case turns it off before the
      // next case.
      g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    } else if (step.rfind("size:", 0) == 0) {
      int w = 0, h = 0;
      // Parses a step such as size:800x600 into width 800 and height 600.
      if (std::sscanf(step.c_str(), "size:%dx%d", &w, &h) != 2) return "bad size " + step;
      gtk_window_resize(GTK_WINDOW(page.window), w, h);
      // Waits up to 2 s for the view to get the new width, then pumps 100 ms more so the page can
      // react.
      pump_until([&] { return gtk_widget_get_allocated_width(GTK_WIDGET(page.view)) == w; }, 2000);
      pump_for(100);
    } else if (step.rfind("shot:", 0) == 0) {
      // The text after shot: is the file name, so shot:narrow writes narrow.png.
      return snapshot(page, step.substr(5));
    } else {
      return "unknown step " + step;
    }
    return {};
  }

  // The case list, read from the case file in a neutral page of the test server. (A bare
  // JavaScript context in this process would do, but creating one keeps WebKit from loading.)
  json read_plan() {
    // Index -1 loads the harness and cases without installing a case.
    Page page = open(-1);
    g_signal_connect(page.view, "load-changed", G_CALLBACK(on_load_changed), &page);
    webkit_web_view_load_uri(page.view, (base + "/console/plan").c_str());
    pump_until([&] { return page.finished > 0; }, kStepTimeoutMs);
    struct Call {
      bool done = false;
      std::string value, error;
    } call;
    webkit_web_view_evaluate_javascript(
        page.view, "JSON.stringify(__qvHarness.plan())", -1, nullptr, nullptr, nullptr,
        [](GObject* obj, GAsyncResult* res, gpointer data) {
          auto* c = static_cast<Call*>(data);
          GError* err = nullptr;
          if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(obj), res, &err)) {
            char* text = jsc_value_to_string(v);
            c->value = text;
            g_free(text);
            g_object_unref(v);
          } else {
            c->error = err->message;
            g_error_free(err);
          }
          c->done = true;
        },
        &call);
    // If evaluation never finishes, call.value stays empty and cannot be parsed, which leads to
    // the exit below.
    pump_until([&] { return call.done; }, kStepTimeoutMs);
    close(page);
    json plan = json::parse(call.value, nullptr, false);
    if (!call.done || plan.is_discarded()) {
      std::fprintf(stderr, "page_runner: cannot read the case list (%s); see the console output above\n",
                   call.error.c_str());
      std::exit(2);
    }
    return plan;
  }

  // Runs one case in a fresh view: loads index.html with the case's hash, performs its steps in
  // order until the first error, and prints one TAP line numbered from 1. Returns whether the case
  // passed.
  bool run_case(int index, const json& c) {
    std::string name = c.at("name");
    gint64 started = g_get_monotonic_time();
    // Clears the dark theme preference that an earlier case's dark step may have left on.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);
    Page page = open(index);
    g_signal_connect(page.view, "load-changed", G_CALLBACK(on_load_changed), &page);
    g_signal_connect(page.view, "load-failed", G_CALLBACK(on_load_failed), &page);
    webkit_web_view_load_uri(page.view, (base + "/index.html" + c.at("hash").get<std::string>()).c_str());
    std::string error;
    // An early load failure also ends this wait; it is reported after the first step runs.
    if (!pump_until([&] { return page.finished > 0 || !page.load_error.empty(); }, kStepTimeoutMs)) {
      error = "page did not load";
    }
    const json& steps = c.at("steps");
    for (size_t k = 0; error.empty() && k < steps.size(); k++) {
      std::string step = steps[k];
      // js steps get their index k in the whole step list, so the page's step numbering counts
      // native steps too.
      error = step == "js" ? run_js(page, k) : run_native(page, step);
      // A load failure during a step fails that step even when the step itself succeeded.
      if (error.empty() && !page.load_error.empty()) error = "load failed: " + page.load_error;
      // Errors read like "step 2 (back): nothing to go back to".
      if (!error.empty()) error = "step " + std::to_string(k + 1) + " (" + step + "): " + error;
    }
    close(page);
    if (error.empty()) {
      std::printf("ok %d - %s (%.2f s)\n", index + 1, name.c_str(),
                  static_cast<double>(g_get_monotonic_time() - started) / 1e6);
    } else {
      std::printf("not ok %d - %s\n#   %s\n", index + 1, name.c_str(), error.c_str());
    }
    std::fflush(stdout);
    return error.empty();
  }
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: page_runner --assets DIR --config app.json --harness FILE --cases FILE "
               "[--shots DIR] [--only SUBSTRING]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  // Options are read in pairs; an even argc leaves an option without a value, and the check below
  // refuses that.
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  if (argc % 2 == 0 || !args.count("--assets") || !args.count("--config") ||
      !args.count("--harness") || !args.count("--cases")) {
    usage();
  }

  // Plain software rendering and no accessibility bus: the runner is headless.
  g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE);
  g_setenv("NO_AT_BRIDGE", "1", TRUE);
  gtk_init(&argc, &argv);
  // A 10 ms timer that does nothing keeps g_main_context_iteration from blocking long, so
  // pump_until checks its condition and deadline at least that often.
  g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);

  // The configuration must hold security.csp and an assets map from name to content type; a
  // missing key throws.
  json config = json::parse(read_file(args["--config"]));
  // Kept on the heap and never freed, because the server threads use it for as long as the process
  // runs.
  auto* site = new Site;
  site->assets = args["--assets"];
  site->csp = config.at("security").at("csp");
  for (auto& [name, type] : config.at("assets").items()) site->types[name] = type;

  Runner runner;
  runner.opt.shots = args.count("--shots") ? args["--shots"] : "";
  runner.opt.only = args["--only"];
  runner.scripts = read_file(args["--harness"]) + "\n" + read_file(args["--cases"]);
  runner.port = start_server(site);
  runner.base = "http://127.0.0.1:" + std::to_string(runner.port);

  json plan = runner.read_plan();
  int failed = 0, ran = 0;
  for (size_t i = 0; i < plan.size(); i++) {
    // Shot cases run only with --shots, and all other cases run only without it.
    if (plan[i].value("shot", false) != !runner.opt.shots.empty()) continue;
    if (!runner.opt.only.empty() &&
        plan[i].at("name").get<std::string>().find(runner.opt.only) == std::string::npos) {
      continue;
    }
    ran++;
    if (!runner.run_case(static_cast<int>(i), plan[i])) failed++;
  }
  std::printf("# %d of %d cases passed\n", ran - failed, ran);
  // Exit status is 1 when any case failed and also when none ran, so a filter that matches nothing
  // fails the run.
  return failed == 0 && ran > 0 ? 0 : 1;
}
