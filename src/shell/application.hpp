#pragma once

// The desktop shell's application: its windows and tray icons, a handle to reach them from any
// thread, and the builder that start-up configures. Page calls leave it through one dispatcher.

#include "ipc.hpp"
#include "shell/context.hpp"
#include "shell/tray.hpp"
#include "shell/window.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quelta::shell {

class Application;

// A cheap, copyable reference to the one application; valid on any thread, but windows and
// tray icons are only touched on the main thread.
class AppHandle {
public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<Application> app) : app_(std::move(app)) {}

  Window* get_window(std::string_view label) const;
  // Builds the window `label` of the configuration again, hidden, with its page loading afresh,
  // when it no longer exists; the window either way, or null when the configuration has none.
  // Main thread only.
  Window* create_window(std::string_view label) const;
  TrayIcon* tray_by_id(std::string_view id) const;
  // Registers a built tray icon under its id, replacing one of the same id. Main thread only.
  void add_tray(std::unique_ptr<TrayIcon> tray) const;
  // Asks the event loop to stop; the process then ends with `code`.
  void exit(int code) const;
  // Queues `task` for the main thread; false when it cannot be delivered.
  bool run_on_main_thread(std::function<void()> task) const;

  Application* get() const { return app_.get(); }

private:
  std::shared_ptr<Application> app_;
};

// Takes one permitted page call over; false when no command has the name (the call is then
// left unanswered for the shell to reject).
using InvokeHandler = std::function<bool(Call&&)>;
using WindowEventHandler = std::function<void(Window&, const WindowEvent&)>;
using SetupHook = std::function<std::expected<void, std::string>(AppHandle)>;
using StartHandler = std::function<void(AppHandle)>;

// What a start finds on the session bus: no running instance, one to hand over to, or one that
// holds the name but does not answer.
enum class Instance { Primary, Remote, Unanswered };

class Builder {
public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;

  Builder& invoke_handler(InvokeHandler handler);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& setup(SetupHook hook);
  // Called in the running instance each time the program is started again.
  Builder& on_another_start(StartHandler handler);

  // Claims the session's one instance, under the unique name "app.queltavpn.desktop" on the
  // session bus. Needs no display, so that a second start builds and opens nothing. Without a
  // session bus every start is the primary one. A running instance gets a few seconds to answer.
  Instance claim_instance();
  // In a second start: asks the running instance to show itself, and returns once asked.
  void hand_over();

  // Builds the application from `context` (claiming the instance first when that was not done;
  // a second start hands over and ends the process with 0) on GDK's X11 backend wherever there
  // is one, creates its windows, runs the setup hook once the event loop is ready and runs the
  // loop. Returns only on a failure to start; an exit request ends the process.
  std::expected<void, std::string> run(AppContext context);

private:
  std::shared_ptr<Application> app_;
};

} // namespace quelta::shell
