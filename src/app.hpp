#pragma once

// Start-up and what the program adds to the shell: the command host, the tray icon with its menu
// and animation, the main window's placement, and the answers to a second start and to a lost
// tray.

#include "commands/dispatch.hpp"
#include "shell/application.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace boost::asio {
class thread_pool;
}

namespace quelta {

// The page calls' way into the commands: their shared state, the flag and the worker pool.
class CommandHost {
public:
  CommandHost(std::unique_ptr<AppState> state, VpnFlag flag);
  ~CommandHost();
  // Starts the worker pool; commands come only from a loaded page, so start-up calls this once
  // the page load is sent. Main thread only.
  void start();
  // The shell's dispatcher. Main thread only.
  bool dispatch(Call&& call);

private:
  std::unique_ptr<AppState> state_;
  VpnFlag flag_;
  std::unique_ptr<boost::asio::thread_pool> pool_;
};

// What a caller adds to the program's own start-up: the GUI suites and the benchmarks, which
// drive the real wiring rather than a copy of it.
struct StartHooks {
  // Sees each permitted page call first; `commands` passes it on to the commands.
  std::function<bool(Call&& call, const shell::InvokeHandler& commands)> page_call;
  // In place of handle_window_event.
  shell::WindowEventHandler window_event;
  // In the setup hook, on the main thread, just before setup_app (the window is not shown yet).
  std::function<void(shell::AppHandle)> before_setup;
};

// Start-up as `run` does it, with `hooks` added: claims the session's one instance, builds the
// shared state and the command host from the environment, installs the handlers, builds the
// generated configuration on its own thread and runs the shell. Returns only in a second start,
// once handed over; the shell's exit ends the process. Main thread only.
void start(VpnFlag flag, StartHooks hooks);

// Starts the program and runs the desktop shell until the user quits. Main thread only.
void run();

inline constexpr std::chrono::milliseconds TRAY_ANIMATION_INTERVAL{800};
inline constexpr std::int32_t WINDOW_MARGIN_RIGHT = 16;
inline constexpr std::int32_t WINDOW_MARGIN_BOTTOM = 64;
inline constexpr shell::PhysicalSize FALLBACK_WINDOW_SIZE{360, 600};

// The three tray images, PNG bytes in constant data.
std::span<const std::uint8_t> tray_icon_idle();
std::span<const std::uint8_t> tray_icon_pulse_dim();
std::span<const std::uint8_t> tray_icon_pulse_bright();

// The setup hook: tray icon, first placement and show of window "main", animation thread.
std::expected<void, std::string> setup_app(shell::AppHandle app, VpnFlag flag);

// Places, shows and focuses window "main", when there is one.
void show_main_window(const shell::AppHandle& app);
// The same, building window "main" again first when it was closed.
void bring_back_main_window(const shell::AppHandle& app);
// The running instance's answer to a second start: its window, shown where it belongs.
void handle_another_start(shell::AppHandle app);
// No tray shows the icon any more: the window is the only way in.
void handle_tray_lost(shell::AppHandle app);

void handle_menu_event(shell::AppHandle app, const shell::MenuEvent& event);
void handle_tray_event(shell::AppHandle app, const shell::TrayIconEvent& event);

// What the animation thread posts after one wake-up; private state of that thread.
class TrayAnimation {
public:
  enum class Frame { Idle, PulseDim, PulseBright };
  // The image to post for a wake-up that read `connected`, or none.
  std::optional<Frame> on_wake(bool connected);

private:
  bool phase_ = false;
  bool idle_shown_ = false;
};

[[noreturn]] void tray_animation_loop(shell::AppHandle app, VpnFlag flag);
void set_tray_icon(shell::AppHandle app, std::span<const std::uint8_t> png);

// Where the window goes on `monitor`: bottom-right, inside the margins, never negative.
shell::PhysicalPosition main_window_position(const shell::Monitor& monitor,
                                             std::optional<shell::PhysicalSize> outer_size);

void place_main_window(shell::Window& window);
void toggle_main_window(shell::Window& window);
void handle_window_event(shell::Window& window, const shell::WindowEvent& event);

} // namespace quelta
