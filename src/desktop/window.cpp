/*
 * Runs the desktop window: a GTK window around a WebKit view that loads the page from the
 * program's own assets and joins it to the back end. A call from the page enters through
 * scriptMessage and goes to the bridge; its answer comes back through Shell::post, the queue that
 * events take too, and flush hands that queue over in batches. Shell is the state they share. Its
 * widgets belong to the GTK thread, so other threads reach them through onMain. RunWindow builds
 * it all, starts the back end on a second thread, runs the main loop and then takes things down in
 * a fixed order.
 */
#include "desktop/window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "core/files.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "core/strings.hpp"
#include "desktop/assets.hpp"
#include "desktop/bridge.hpp"
#include "desktop/dialogs.hpp"

namespace tq::desktop {

namespace {

constexpr std::string_view kOrigin = "quorl://app";
constexpr std::string_view kStartURI = "quorl://app/index.html";
// At most this much of the outbox goes to the page in one script.
constexpr size_t kMaxBatchBytes = 4 * 1024 * 1024;

struct Shell;

// Runs f on the GTK thread and waits for its result; on the GTK thread itself
// it runs f at once. Fails when the window has closed.
template <class T>
Result<T> onMain(Shell& shell, std::function<Result<T>()> f);

// RunWindow owns the shell. The dialogs, the context and each Flight hold it weakly: the shell
// owns the first two, so strong pointers would form a cycle, and a late callback finds it gone
// instead of dangling. GTK signal handlers get the bare pointer.
struct Shell : std::enable_shared_from_this<Shell> {
  std::shared_ptr<Backend> backend;
  // Set by the start-up thread with the outcome of Startup and awaited by the threads loadChanged
  // starts. It is shared because those threads are detached and may outlast the shell.
  std::shared_ptr<StartupLatch> started = std::make_shared<StartupLatch>();
  // Run after every finished load, reloads included; empty means none.
  std::string afterLoadScript;
  std::unique_ptr<Bridge> bridge;
  std::shared_ptr<uicontext::Context> context;
  std::shared_ptr<Dialogs> dialogs;
  GtkWidget* window = nullptr;
  // Null before RunWindow creates the view and again once the window is destroyed, so callbacks
  // that can run late test it.
  WebKitWebView* view = nullptr;
  // Set when the main loop has ended and never cleared. From then on post drops messages and
  // onMain refuses, also for jobs queued earlier.
  std::atomic<bool> closed{false};
  std::atomic<bool> quitting{false};

  // What goes to the page: admitted into `held` (the page's bounds), queued
  // here, and handed over one batch at a time; the next batch goes once the
  // page has handled the one before, so a page that stops taking its
  // messages holds no more than its outbox's bound.
  std::unique_ptr<PageOutbox> held;
  // Guards the outbox and the fields below it. post takes it on any thread, so it is not held
  // during a call into WebKit.
  std::mutex outMu;
  std::deque<std::string> outbox;
  bool flushScheduled = false;
  bool inFlight = false;
  // Message bytes in the batch on its way, without the commas and script text around them; they go
  // back to `held` when the batch ends.
  size_t inFlightBytes = 0;
  uint64_t generation = 0;  // a page load forgets the batch the old page had

  // Sends one message text to the page; any thread.
  void post(std::string message, PageOutbox::Kind kind) {
    if (closed) return;
    // Admission may turn the message away, and then nothing is queued here; flush asks `held` for
    // the notice of what was dropped.
    auto admitted = held->Admit(std::move(message), kind);
    if (!admitted) return;
    std::lock_guard lock(outMu);
    outbox.push_back(std::move(*admitted));
    scheduleLocked();
  }

  // Under outMu.
  void scheduleLocked() {
    // A pending flush will take the new message along, and a batch in flight comes back here
    // through batchDone, so neither case needs a second idle call.
    if (flushScheduled || inFlight) return;
    flushScheduled = true;
    // Callable from any thread. The default priority ranks above that of ordinary idle calls, so
    // messages do not wait behind redraws.
    g_idle_add_full(G_PRIORITY_DEFAULT, &Shell::flush, this, nullptr);
  }

  // Travels with one script call as its user data. The generation tells an answer to the present
  // page's batch from one that belongs to a page already replaced.
  struct Flight {
    std::weak_ptr<Shell> shell;
    uint64_t generation;
  };

  // Runs on the GTK thread. It moves messages into one script under outMu and calls the web view
  // only after letting go of the lock.
  static gboolean flush(gpointer data) {
    auto* self = static_cast<Shell*>(data);
    // Messages are spliced in as they stand, so each must be a JavaScript expression, as JSON text
    // is; two of them give __receive([m1,m2]). Returning the promise makes flushed wait until the
    // page has handled the batch. A page without QuorlShell yields null, and the batch counts as
    // done.
    std::string script = "return window.QuorlShell?window.QuorlShell.__receive([";
    uint64_t generation = 0;
    {
      std::lock_guard lock(self->outMu);
      // Cleared ahead of every return below; left set, it would keep scheduleLocked from ever
      // queueing another flush.
      self->flushScheduled = false;
      if (self->closed || self->view == nullptr) {
        // Nobody will take them: what waits goes.
        size_t bytes = 0;
        for (auto& m : self->outbox) bytes += m.size();
        self->outbox.clear();
        // These bytes were admitted, so they are given back although the messages were not
        // delivered.
        self->held->Taken(bytes);
        return G_SOURCE_REMOVE;
      }
      if (self->inFlight) return G_SOURCE_REMOVE;
      // Put in front, so the page hears of the loss before it gets what is still queued. The
      // notice alone is enough to make a batch.
      if (auto notice = self->held->DroppedNotice()) self->outbox.push_front(std::move(*notice));
      if (self->outbox.empty()) return G_SOURCE_REMOVE;
      size_t bytes = 0;
      bool first = true;
      // The first message goes whatever its size, or one above the limit would block the queue for
      // good. After it the limit holds: with 3 MiB taken, a message of 1 MiB still fits, while one
      // of 2 MiB waits for the next batch.
      while (!self->outbox.empty() && (first || bytes + self->outbox.front().size() <= kMaxBatchBytes)) {
        if (!first) script += ',';
        first = false;
        bytes += self->outbox.front().size();
        script += self->outbox.front();
        self->outbox.pop_front();
      }
      // Set before the lock is released, so that a post during the script call does not schedule a
      // second batch.
      self->inFlight = true;
      self->inFlightBytes = bytes;
      generation = self->generation;
    }
    script += "]):null;";
    webkit_web_view_call_async_javascript_function(self->view, script.data(), static_cast<gssize>(script.size()),
                                                   nullptr, nullptr, nullptr, nullptr, &Shell::flushed,
                                                   new Flight{self->weak_from_this(), generation});
    return G_SOURCE_REMOVE;
  }

  // The page has handled the batch (its promise settled), or could not.
  static void flushed(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes ownership at once, so the Flight is freed even when the shell is gone.
    std::unique_ptr<Flight> flight(static_cast<Flight*>(data));
    GError* err = nullptr;
    // The finish call hands over a value or an error, and both are released here. An error ends
    // the batch just as a success does, so a script that throws does not stall the queue.
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &err);
    if (value != nullptr) g_object_unref(value);
    if (err != nullptr) g_error_free(err);
    if (auto shell = flight->shell.lock()) shell->batchDone(flight->generation);
  }

  void batchDone(uint64_t gen) {
    std::lock_guard lock(outMu);
    // A late answer must not end a newer batch. If a batch leaves at generation 1, a page load
    // makes it 2 and another batch goes out, the answer stamped 1 is ignored and the one stamped 2
    // counts.
    if (gen != generation || !inFlight) return;
    inFlight = false;
    // The count is zeroed in the same step, so the bytes are given back once.
    held->Taken(std::exchange(inFlightBytes, 0));
    // The next batch, or the notice of what was dropped meanwhile.
    if (!closed) scheduleLocked();
  }

  // A new page: the old one's batch will not be answered.
  void pageStarted() {
    std::lock_guard lock(outMu);
    ++generation;
    if (!inFlight) return;
    inFlight = false;
    held->Taken(std::exchange(inFlightBytes, 0));
    // Messages that were only queued go to the new page; the batch that was in flight is not sent
    // again. Without this call they would sit until the next post.
    if (!outbox.empty()) scheduleLocked();
  }

  // Asks the main loop to end; the rest of the shutdown runs after it.
  void requestQuit() {
    if (quitting.exchange(true)) return;
    Trace("quit");
    // The request may come from any thread, so the loop is told to end from inside itself. When
    // start-up fails before gtk_main has begun, the idle call stays queued until the loop runs,
    // and the quit is not lost.
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr, nullptr);
  }
};

// The closure travels in a Job: the main loop runs it and fills the promise while the caller
// blocks on the future. A caller must therefore hold no lock the GTK thread may want, or both wait
// for good.
template <class T>
Result<T> onMain(Shell& shell, std::function<Result<T>()> f) {
  if (shell.closed) return Fail("the window is closed");
  // The thread running the main loop owns the default context. Waiting here for a job that only
  // this thread can run would never end.
  if (g_main_context_is_owner(g_main_context_default())) return f();
  struct Job {
    Shell* shell;
    std::function<Result<T>()> f;
    std::promise<Result<T>> done;
  };
  auto* job = new Job{&shell, std::move(f), {}};
  // Taken before the job is handed over, because the main loop may run and delete it before the
  // next statement here.
  auto future = job->done.get_future();
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* j = static_cast<Job*>(data);
        // Looked at again because the window may have closed while the job was queued. RunWindow
        // turns the loop once more after setting closed, so these callers get an error instead of
        // waiting on.
        if (j->shell->closed) {
          j->done.set_value(Fail("the window is closed"));
        } else {
          j->done.set_value(j->f());
        }
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<Job*>(data); });
  return future.get();
}

// ---------------------------------------------------------------------------

void addFilters(GtkFileChooser* chooser, const std::vector<uicontext::FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.displayName.c_str());
    // One filter may hold several patterns: "*.csv; *.txt" adds two, without the blank, and an
    // empty part such as one after a last semicolon is skipped.
    for (auto& part : Split(f.pattern, ";")) {
      auto p = TrimSpace(part);
      if (!p.empty()) gtk_file_filter_add_pattern(filter, std::string(p).c_str());
    }
    // The chooser takes over the new filter's floating reference, so there is nothing to release
    // here.
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// GTK gives null when nothing is selected or the choice has no local path; both become an empty
// string, the same result as a cancel.
std::string chosenPath(GtkFileChooser* chooser) {
  gchar* name = gtk_file_chooser_get_filename(chooser);
  std::string path = name ? name : "";
  g_free(name);
  return path;
}

// The methods may be called from any thread and block until the user has answered. Each captures a
// strong pointer, so the shell lasts until the dialog is done. Cancelling is a success with an
// empty path, or false from Confirm, and not an error.
class GtkDialogs final : public Dialogs {
 public:
  explicit GtkDialogs(std::weak_ptr<Shell> shell) : weak_(std::move(shell)) {}

  Result<std::string> OpenFile(const uicontext::OpenDialogOptions& o) override {
    auto shell_ = weak_.lock();
    if (!shell_) return Fail("the window is closed");
    return onMain<std::string>(*shell_, [shell_, o]() -> Result<std::string> {
      GtkWidget* d = gtk_file_chooser_dialog_new(o.title.c_str(), GTK_WINDOW(shell_->window),
                                                 GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL,
                                                 "_Open", GTK_RESPONSE_ACCEPT, nullptr);
      auto* chooser = GTK_FILE_CHOOSER(d);
      if (!o.defaultDirectory.empty()) gtk_file_chooser_set_current_folder(chooser, o.defaultDirectory.c_str());
      addFilters(chooser, o.filters);
      std::string path;
      // gtk_dialog_run turns a nested main loop: page messages, flushes and other jobs go on while
      // the dialog is open, so shared state may have changed when it returns.
      if (gtk_dialog_run(GTK_DIALOG(d)) == GTK_RESPONSE_ACCEPT) path = chosenPath(chooser);
      gtk_widget_destroy(d);
      return path;
    });
  }

  Result<std::string> SaveFile(const uicontext::SaveDialogOptions& o) override {
    auto shell_ = weak_.lock();
    if (!shell_) return Fail("the window is closed");
    return onMain<std::string>(*shell_, [shell_, o]() -> Result<std::string> {
      GtkWidget* d = gtk_file_chooser_dialog_new(o.title.c_str(), GTK_WINDOW(shell_->window),
                                                 GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel", GTK_RESPONSE_CANCEL,
                                                 "_Save", GTK_RESPONSE_ACCEPT, nullptr);
      auto* chooser = GTK_FILE_CHOOSER(d);
      // GTK itself asks before an existing file is accepted, so the path of such a file comes back
      // only after the user agreed.
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (!o.defaultDirectory.empty()) gtk_file_chooser_set_current_folder(chooser, o.defaultDirectory.c_str());
      // A suggestion for the name field; the file need not exist.
      if (!o.defaultFilename.empty()) gtk_file_chooser_set_current_name(chooser, o.defaultFilename.c_str());
      addFilters(chooser, o.filters);
      std::string path;
      if (gtk_dialog_run(GTK_DIALOG(d)) == GTK_RESPONSE_ACCEPT) path = chosenPath(chooser);
      gtk_widget_destroy(d);
      return path;
    });
  }

  Result<bool> Confirm(const std::string& title, const std::string& message) override {
    auto shell_ = weak_.lock();
    if (!shell_) return Fail("the window is closed");
    return onMain<bool>(*shell_, [shell_, title, message]() -> Result<bool> {
      // Title and message are passed as arguments to "%s" and not as the format, so a percent sign
      // in them is shown as it is.
      GtkWidget* d = gtk_message_dialog_new(GTK_WINDOW(shell_->window), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                            GTK_BUTTONS_YES_NO, "%s", title.c_str());
      if (!message.empty()) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", message.c_str());
      // Escape or closing the dialog gives another response than YES and so counts as no.
      bool yes = gtk_dialog_run(GTK_DIALOG(d)) == GTK_RESPONSE_YES;
      gtk_widget_destroy(d);
      return yes;
    });
  }

 private:
  std::weak_ptr<Shell> weak_;
};

// The window as the back end sees it. It may be kept longer than the shell: after that, events are
// dropped, On returns an empty unsubscribe, and dialog and clipboard calls fail. BrowserOpenURL
// uses no shell and does not depend on it.
class WindowContext final : public uicontext::Context {
 public:
  explicit WindowContext(std::weak_ptr<Shell> shell) : weak_(std::move(shell)) {}

  void Emit(std::string_view event, const Json& payload) override {
    auto shell = weak_.lock();
    if (!shell) return;
    Trace("emit " + std::string(event));
    // Queues the event and returns without waiting for the page, so an event may still be dropped
    // by the outbox's bound.
    shell->post(EventMessage(event, payload), PageOutbox::Kind::Event);
  }
  bool PageAcknowledges() const override {
    auto shell = weak_.lock();
    return shell && shell->bridge->PageAcknowledges();
  }
  uicontext::Unsubscribe On(std::string event, uicontext::EventHandler handler) override {
    auto shell = weak_.lock();
    if (!shell) return [] {};
    return shell->bridge->Events().On(std::move(event), std::move(handler));
  }
  Result<std::string> OpenFileDialog(const uicontext::OpenDialogOptions& options) override {
    auto shell = weak_.lock();
    if (!shell) return Fail("the window is closed");
    return shell->dialogs->OpenFile(options);
  }
  Result<std::string> SaveFileDialog(const uicontext::SaveDialogOptions& options) override {
    auto shell = weak_.lock();
    if (!shell) return Fail("the window is closed");
    return shell->dialogs->SaveFile(options);
  }
  Result<std::string> ClipboardGetText() override {
    auto shell_ = weak_.lock();
    if (!shell_) return Fail("the window is closed");
    return onMain<std::string>(*shell_, []() -> Result<std::string> {
      GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      // Waits in a nested main loop for the clipboard's owner. Null, as when the clipboard holds
      // no text, becomes an empty string.
      gchar* text = gtk_clipboard_wait_for_text(cb);
      std::string out = text ? text : "";
      g_free(text);
      return out;
    });
  }
  Status ClipboardSetText(const std::string& text) override {
    auto shell_ = weak_.lock();
    if (!shell_) return Fail("the window is closed");
    auto r = onMain<bool>(*shell_, [text]() -> Result<bool> {
      GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      gtk_clipboard_set_text(cb, text.data(), static_cast<gint>(text.size()));
      // Asks for the text to be kept by the clipboard manager, since it would otherwise go when
      // the program ends.
      gtk_clipboard_store(cb);
      return true;
    });
    if (!r) return Fail(r.error());
    return Ok();
  }
  Status BrowserOpenURL(const std::string& url) override {
    // Checked before the launch, so a refused address never reaches the desktop's handlers.
    if (auto st = CheckBrowserURL(url); !st) return st;
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
      std::string text = err ? err->message : "unknown error";
      if (err) g_error_free(err);
      return Fail(Errorf("failed to open %q: %s", url, text));
    }
    return Ok();
  }
  void Quit() override {
    if (auto shell = weak_.lock()) shell->requestQuit();
  }

 private:
  std::weak_ptr<Shell> weak_;
};

// ---------------------------------------------------------------------------

void serveScheme(WebKitURISchemeRequest* request, gpointer) {
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  const Asset* asset = nullptr;
  const std::string prefix = std::string(kOrigin) + "/";
  if (uri.substr(0, prefix.size()) == prefix) asset = FindAsset(uri.substr(kOrigin.size()));
  if (asset == nullptr) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // The embedded data lives for the whole run: the stream borrows it.
  GInputStream* stream = g_memory_input_stream_new_from_data(asset->data.data(), static_cast<gssize>(asset->data.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->data.size()));
  // WebKit gets the bare type: "text/html; charset=utf-8" becomes "text/html". Without a semicolon
  // find returns npos and substr keeps the whole string.
  std::string mime(asset->mimeType.substr(0, asset->mimeType.find(';')));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

bool isAppURI(std::string_view uri) {
  const std::string prefix = std::string(kOrigin) + "/";
  return uri == kOrigin || uri.substr(0, prefix.size()) == prefix;
}

// A thread that cannot be had leaves the action undone, with a line in the log.
void detached(std::function<void()> f) {
  // Nobody joins the thread, so f must own what it uses; the window may be gone before it ends.
  try {
    std::thread(std::move(f)).detach();
  } catch (const std::exception& e) {
    LogLine(Sprintf("cannot start a thread: %s", e.what()));
  }
}

void openExternally(Shell* shell, std::string uri) {
  // The thread takes its own share of the context and not the bare shell, which it could outlast.
  // A slow launch then does not freeze the window.
  detached([ctx = shell->context, uri = std::move(uri)] {
    if (auto st = ctx->BrowserOpenURL(uri); !st) LogLine(st.error().Text());
  });
}

// FALSE leaves the decision to WebKit, TRUE says it was made here. Moving within the page's own
// origin takes the default; a new window is never opened, not even for one of the page's own
// addresses.
gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(req);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && isAppURI(uri)) return FALSE;
  // Anything leaving the page: http and https go to the user's browser, the rest nowhere.
  webkit_policy_decision_ignore(decision);
  // The browser opens only on a click or key press of the user; a script that navigates by itself
  // is stopped without a word.
  if (CheckBrowserURL(uri) && webkit_navigation_action_is_user_gesture(action)) openExternally(shell, uri);
  return TRUE;
}

// Entry point for the page's calls, on the GTK thread. The reply callback may run later and on
// another thread, which is why it holds the shell weakly and answers through post.
void scriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (shell->closed || shell->view == nullptr) return;
  // The view's present address decides: a message is dropped unanswered unless the page's own
  // origin is showing.
  const char* pageURI = webkit_web_view_get_uri(shell->view);
  if (pageURI == nullptr || !isAppURI(pageURI)) return;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  std::string message = text ? text : "";
  g_free(text);
  std::weak_ptr<Shell> weak = shell->weak_from_this();
  auto handled = shell->bridge->Handle(message, [weak](std::string reply) {
    if (auto s = weak.lock()) s->post(std::move(reply), PageOutbox::Kind::Answer);
  });
  if (!handled) LogLine("page bridge: dropped a malformed message");
}

void loadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (event == WEBKIT_LOAD_STARTED) shell->pageStarted();
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (!shell->afterLoadScript.empty())
    webkit_web_view_evaluate_javascript(shell->view, shell->afterLoadScript.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  // The page may finish loading before start-up does. Waiting on the GTK thread would freeze the
  // window and lock up a Startup that needs onMain, so a thread waits instead. DomReady follows
  // only a successful start-up, once for each finished load.
  detached([backend = shell->backend, started = shell->started] {
    if (!started->Wait()) return;
    Trace("dom-ready");
    backend->DomReady();
  });
}

// The action lives on the heap for as long as its signal connection; GTK calls the destroy
// function when the item goes. A shortcut needs both a key and an accelerator group.
void menuItem(GtkWidget* menu, const char* label, std::function<void()> action, guint key = 0,
              GdkModifierType mods = GdkModifierType(0), GtkAccelGroup* accel = nullptr) {
  GtkWidget* item = gtk_menu_item_new_with_mnemonic(label);
  auto* fn = new std::function<void()>(std::move(action));
  g_signal_connect_data(
      item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer d) { (*static_cast<std::function<void()>*>(d))(); }),
      fn, [](gpointer d, GClosure*) { delete static_cast<std::function<void()>*>(d); }, GConnectFlags(0));
  if (accel != nullptr && key != 0) gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
}

// Returns the inner menu that items are added to, not the entry shown in the bar.
GtkWidget* submenu(GtkWidget* bar, const char* label) {
  GtkWidget* top = gtk_menu_item_new_with_mnemonic(label);
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  return menu;
}

void separator(GtkWidget* menu) { gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new()); }

// Menu actions run off the GTK thread: the application object takes its lock.
void offMain(std::function<void()> f) { detached(std::move(f)); }

// Items for the back end copy its shared pointer and run on a thread of their own. Items for the
// window or the view run directly on the GTK thread with the bare shell, which RunWindow keeps
// until the widgets are destroyed.
GtkWidget* buildAppMenu(Shell* shell, GtkAccelGroup* accel) {
  GtkWidget* bar = gtk_menu_bar_new();
  auto backend = shell->backend;
  auto about = [backend] { offMain([backend] { backend->EmitOpenAbout(); }); };

  GtkWidget* app = submenu(bar, "Tessivane Quorl");
  menuItem(app, "About Tessivane Quorl", about);
  separator(app);
  // Goes through the back end's RequestQuit, whereas closing the window calls the shell's
  // requestQuit directly.
  menuItem(app, "_Quit Tessivane Quorl", [backend] { offMain([backend] { backend->RequestQuit(); }); }, GDK_KEY_q,
           GDK_CONTROL_MASK, accel);

  // The standard Edit menu. Its items carry no accelerators: the keys belong
  // to the page (a terminal needs Ctrl+C), which handles them itself.
  GtkWidget* edit = submenu(bar, "_Edit");
  // Makes the handler for one editing command. Keeping only the name's pointer works because
  // WebKit's constants are string literals.
  auto command = [shell](const char* name) {
    return [shell, name] {
      if (shell->view) webkit_web_view_execute_editing_command(shell->view, name);
    };
  };
  menuItem(edit, "_Undo", command(WEBKIT_EDITING_COMMAND_UNDO));
  menuItem(edit, "_Redo", command(WEBKIT_EDITING_COMMAND_REDO));
  separator(edit);
  menuItem(edit, "Cu_t", command(WEBKIT_EDITING_COMMAND_CUT));
  menuItem(edit, "_Copy", command(WEBKIT_EDITING_COMMAND_COPY));
  menuItem(edit, "_Paste", command(WEBKIT_EDITING_COMMAND_PASTE));
  separator(edit);
  menuItem(edit, "Select _All", command(WEBKIT_EDITING_COMMAND_SELECT_ALL));

  // The standard Window menu.
  GtkWidget* win = submenu(bar, "_Window");
  menuItem(win, "Mi_nimise", [shell] { gtk_window_iconify(GTK_WINDOW(shell->window)); });
  menuItem(win, "_Zoom", [shell] {
    if (gtk_window_is_maximized(GTK_WINDOW(shell->window)))
      gtk_window_unmaximize(GTK_WINDOW(shell->window));
    else
      gtk_window_maximize(GTK_WINDOW(shell->window));
  });
  menuItem(win, "_Full Screen", [shell] {
    // GTK 3 has no such query on the window itself, so the state is read from its GdkWindow, which
    // is null until the window is realized.
    GdkWindow* gw = gtk_widget_get_window(shell->window);
    if (gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN))
      gtk_window_unfullscreen(GTK_WINDOW(shell->window));
    else
      gtk_window_fullscreen(GTK_WINDOW(shell->window));
  });

  GtkWidget* help = submenu(bar, "Help");
  menuItem(help, "About Tessivane Quorl", about);
  return bar;
}

// The web view makes its folder, with every missing parent, as it likes
// (0755) and before start-up runs: the data folder and the web view's own
// are made private here first.
std::string webDataDir(const WindowOptions& options) {
  // An empty result means no data folder was found, and RunWindow then keeps the page's data in
  // memory. A folder that cannot be made is logged and its path returned all the same.
  std::string dir = options.webDataDir;
  if (dir.empty()) {
    auto data = config::resolveDataDir();
    if (!data) return {};
    if (auto st = MkdirPrivate(*data); !st) LogLine(st.error().Text());
    dir = *data + "/webview";
  }
  if (auto st = MkdirPrivate(dir); !st) LogLine(st.error().Text());
  return dir;
}

}  // namespace

void ShowStartFailure(const std::string& message) {
  // Without a display there is nowhere to show the message, so the call returns quietly.
  if (!gtk_init_check(nullptr, nullptr)) return;
  GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                        "Tessivane Quorl cannot start");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(d), "Tessivane Quorl");
  gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
  // No main loop runs here, so the pending events are handled by hand to take the dialog off the
  // screen.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// Call it on the thread that is to be GTK's; it blocks until the window has closed. The value is 0
// after a normal run and 1 when Startup failed. An error means that no window was made.
Result<int> RunWindow(std::shared_ptr<Backend> backend, const WindowOptions& options) {
  if (!gtk_init_check(nullptr, nullptr)) return Fail("cannot open the display (is DISPLAY or WAYLAND_DISPLAY set?)");
  const Asset* runtime = FindAsset(kRuntimePath);
  if (FindAsset("/index.html") == nullptr || runtime == nullptr)
    return Fail("the program carries no page (index.html is missing from the build)");

  // The page is dark; the menu bar follows it.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

  auto shell = std::make_shared<Shell>();
  shell->backend = backend;
  shell->afterLoadScript = options.afterLoadScript;
  shell->bridge = std::make_unique<Bridge>(backend);
  // Built on the bridge's Held(), so the bridge must exist first. Members are destroyed in reverse
  // order of declaration, which lets this one go before the bridge.
  shell->held = std::make_unique<PageOutbox>(shell->bridge->Held());
  shell->dialogs = std::make_shared<GtkDialogs>(shell);
  shell->context = std::make_shared<WindowContext>(shell);

  // Local storage and the rest of the page's data persist in the data folder.
  WebKitWebsiteDataManager* data = nullptr;
  if (std::string dir = webDataDir(options); !dir.empty()) {
    std::string cache = dir + "/cache";
    data = webkit_website_data_manager_new("base-data-directory", dir.c_str(), "base-cache-directory", cache.c_str(),
                                           nullptr);
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(web, "quorl", serveScheme, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, "quorl");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "quorl");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Connected before the handler is registered, so no message can arrive unheard. The part after
  // "::" must equal the registered name.
  g_signal_connect(content, "script-message-received::quorl", G_CALLBACK(scriptMessage), shell.get());
  webkit_user_content_manager_register_script_message_handler(content, "quorl");
  {
    Json boot = Json::object();
    boot["transport"] = "webkit";
    boot["methods"] = shell->bridge->PageMethods();
    boot["paced"] = shell->bridge->PacedEvents();
    // One script carries both, with the boot data in front, so it is in place when the runtime's
    // own code runs.
    std::string source = "window.__quorlBoot=" + DumpJSON(boot) + ";\n" + std::string(runtime->data);
    const gchar* allow[] = {"quorl://app/*", nullptr};
    // Injected before the page's own scripts run, in the top frame and at the page's addresses
    // only, so an embedded frame does not get the runtime or the list of methods.
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  shell->view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(shell->view);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  // Whether the variable exists is what counts; an empty value turns the tools on too.
  webkit_settings_set_enable_developer_extras(settings, std::getenv("TQ_DEVTOOLS") != nullptr);
  // GDK wants channels from 0 to 1: a value of 51 becomes 0.2.
  GdkRGBA bg{options.background[0] / 255.0, options.background[1] / 255.0, options.background[2] / 255.0,
             options.background[3] / 255.0};
  webkit_web_view_set_background_color(shell->view, &bg);
  g_signal_connect(shell->view, "decide-policy", G_CALLBACK(decidePolicy), shell.get());
  g_signal_connect(shell->view, "load-changed", G_CALLBACK(loadChanged), shell.get());

  shell->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(shell->window);
  gtk_window_set_title(window, options.title.c_str());
  {
    // The preferred size where the screen's work area has room for it, else the
    // work area (never below the minimum), so the status bar and the right edge
    // are not off-screen on a small screen.
    int width = options.width;
    int height = options.height;
    bool fitted = false;
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display != nullptr ? gdk_display_get_primary_monitor(display) : nullptr;
    // Under Wayland there may be no primary monitor; the first one serves then.
    if (monitor == nullptr && display != nullptr) monitor = gdk_display_get_monitor(display, 0);
    if (monitor != nullptr) {
      GdkRectangle area{};
      gdk_monitor_get_workarea(monitor, &area);
      if (area.width > 0 && width > area.width) {
        // With a minimum of 900, a wanted width of 1400 becomes 1366 on a work area of 1366, but
        // 900 on one of 800. An area reported as zero leaves the wanted size alone.
        width = std::max(options.minWidth, area.width);
        fitted = true;
      }
      if (area.height > 0 && height > area.height) {
        height = std::max(options.minHeight, area.height);
        fitted = true;
      }
    }
    gtk_window_set_default_size(window, width, height);
    // A window manager then fits the frame and its title bar into the work area too.
    if (fitted) gtk_window_maximize(window);
  }
  GdkGeometry hints{};
  hints.min_width = options.minWidth;
  hints.min_height = options.minHeight;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  {
    GtkCssProvider* css = gtk_css_provider_new();
    std::string rule = Sprintf("window { background-color: rgba(%d,%d,%d,%d); }", options.background[0],
                               options.background[1], options.background[2], options.background[3] / 255);
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    // Set for the whole screen, so the rule reaches this program's dialogs as well as the main
    // window.
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }
  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(window, accel);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(box), buildAppMenu(shell.get(), accel), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(shell->view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  g_signal_connect(shell->window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer d) -> gboolean {
                     static_cast<Shell*>(d)->requestQuit();
                     // TRUE keeps GTK from destroying the window at once: the widgets must last
                     // until the loop has ended and the back end is shut down.
                     return TRUE;
                   }),
                   shell.get());

  std::atomic<bool> startupFailed{false};
  // A thread of its own lets the window appear meanwhile and lets Startup wait on onMain. It
  // captures locals by reference, so it must be joined before this function returns.
  std::thread startup([&] {
    // A failing start-up logs its own fatal line.
    auto st = backend->Startup(shell->context);
    // Set on failure too, or the threads waiting in loadChanged would never end.
    shell->started->Set(static_cast<bool>(st));
    if (!st) {
      startupFailed = true;
      shell->requestQuit();
      return;
    }
    Trace("startup-done");
  });

  webkit_web_view_load_uri(shell->view, std::string(kStartURI).c_str());
  gtk_widget_show_all(shell->window);
  gtk_widget_grab_focus(GTK_WIDGET(shell->view));
  Trace("window-shown");
  gtk_main();

  // The page can no longer call; waiting dialogs and clipboard requests fail.
  shell->closed = true;
  shell->bridge->Refuse();
  gtk_widget_hide(shell->window);
  // Runs the jobs still queued by onMain, which now fail their callers. This has to come before
  // the join, as the start-up thread may be one of those waiting.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  startup.join();
  // Called after the join, so Shutdown never overlaps a Startup still at work.
  backend->Shutdown();
  Trace("shutdown-done");
  shell->bridge->Stop();
  gtk_widget_destroy(shell->window);
  shell->view = nullptr;
  // A flush still queued holds the bare shell pointer, so it has to run here while the shell
  // exists; it finds closed set and empties the outbox.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  g_object_unref(web);
  g_object_unref(accel);
  return startupFailed ? 1 : 0;
}

}  // namespace tq::desktop
