/*
 * Wires the program's start-up onto the shell. start claims the session's single instance, builds
 * an AppState inside a shared CommandHost whose dispatch hands page calls to a worker pool,
 * installs the window, tray and second-start handlers, and then builds the generated context on a
 * large-stack thread before running the shell. setup_app runs as the shell's setup hook on the
 * main thread: it builds tray "main", places and shows window "main", and detaches the animation
 * thread. That thread reads the shared VpnFlag once per TRAY_ANIMATION_INTERVAL, asks
 * TrayAnimation for a frame, and posts set_tray_icon back to the main thread rather than touching
 * the tray itself. main_window_position computes the window's spot from the current monitor and
 * the window's outer size.
 */
#include "app.hpp"

#include "fatal.hpp"

#include "shell/context.hpp"
#include "shell/embedded.hpp"

#include <boost/asio/thread_pool.hpp>

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace quelta {

namespace {

// The hand-off between build_context_on_thread and its worker: the assets go in and the context
// comes out. It lives on the caller's stack, which holds because the caller joins the thread
// before reading it.
struct ContextJob {
  shell::WebAssets assets;
  std::optional<shell::AppContext> context;
};

// Entry point for pthread_create. emplace consumes the moved assets and leaves job->context set
// for the joining thread.
void* build_context_thread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  job->context.emplace(shell::build_context(std::move(job->assets)));
  return nullptr;
}

// The generated configuration is built on a thread of its own with a large stack.
shell::AppContext build_context_on_thread() {
  // The embedded assets are fetched on the calling thread; only build_context runs on the big
  // stack.
  ContextJob job{shell::embedded_web_assets(), std::nullopt};
  pthread_attr_t attr;
  pthread_t thread;
  int failed = pthread_attr_init(&attr);
  if (failed == 0) {
    // 8 * 1024 * 1024 bytes is 8 MiB. Each of init, setstacksize and create runs only if the one
    // before it returned 0. The attribute is destroyed whenever init succeeded, whether or not
    // create did.
    failed = pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    if (failed == 0) {
      failed = pthread_create(&thread, &attr, build_context_thread, &job);
    }
    pthread_attr_destroy(&attr);
  }
  if (failed != 0) {
    // pthread calls return the error number rather than setting errno, hence strerror(failed).
    fatal("unable to create thread with 8MiB stack", std::strerror(failed));
  }
  // "quelta-context" is 14 characters, so it fits the 16-byte limit that includes the NUL.
  pthread_setname_np(thread, "quelta-context");
  // The join blocks the main thread until the context exists; only then is job.context read.
  pthread_join(thread, nullptr);
  return std::move(*job.context);
}

// Idle, and any value the switch does not list, falls through to the idle image.
std::span<const std::uint8_t> frame_bytes(TrayAnimation::Frame frame) {
  switch (frame) {
  case TrayAnimation::Frame::PulseDim:
    return tray_icon_pulse_dim();
  case TrayAnimation::Frame::PulseBright:
    return tray_icon_pulse_bright();
  case TrayAnimation::Frame::Idle:
    break;
  }
  return tray_icon_idle();
}

} // namespace

std::span<const std::uint8_t> tray_icon_idle() {
  return embedded::kTrayIconIdle;
}
std::span<const std::uint8_t> tray_icon_pulse_dim() {
  return embedded::kTrayIconPulseDim;
}
std::span<const std::uint8_t> tray_icon_pulse_bright() {
  return embedded::kTrayIconPulseBright;
}

CommandHost::CommandHost(std::unique_ptr<AppState> state, VpnFlag flag)
    : state_(std::move(state)), flag_(std::move(flag)) {}

CommandHost::~CommandHost() = default;

// Idempotent: the pool is made once and reused. hardware_concurrency may report 0, and std::max
// then still gives 2 threads.
void CommandHost::start() {
  if (!pool_) {
    pool_ = std::make_unique<boost::asio::thread_pool>(
        std::max(2u, std::thread::hardware_concurrency()));
  }
}

// A host without state answers false, so the shell treats the call as unhandled. start() here
// makes sure the pool exists even if a call arrives before the setup hook. The CommandContext
// refers to *state_ and flag_, which live as long as this host.
bool CommandHost::dispatch(Call&& call) {
  if (!state_) {
    return false;
  }
  start();
  return dispatch_command(CommandContext{*state_, flag_, pool_->get_executor()}, std::move(call));
}

void start(VpnFlag flag, StartHooks hooks) {
  shell::Builder builder;
  // One instance per session: a second start hands over to the running one and ends before it
  // builds any state, so it never reaches the tunnel, the keyring or the tray.
  switch (builder.claim_instance()) {
  case shell::Instance::Remote:
    builder.hand_over();
    return;
  case shell::Instance::Unanswered:
    // std::_Exit skips atexit handlers and static destructors, so stdio is flushed by hand first
    // so the message is not lost.
    std::fputs("QueltaVPN is already running but not answering\n", stderr);
    std::fflush(nullptr);
    std::_Exit(1);
  case shell::Instance::Primary:
    break;
  }
  // The state is built only once this process is the primary instance. from_env ends the process
  // through fatal if an HTTP client cannot be built.
  auto commands = std::make_shared<CommandHost>(
      std::unique_ptr<AppState>(new AppState(AppState::from_env())), flag);
  // Every handler captures its own shared_ptr copy, so the host lives as long as any handler that
  // can reach it.
  shell::InvokeHandler dispatch = [commands](Call&& call) {
    return commands->dispatch(std::move(call));
  };
  if (hooks.page_call) {
    // The hook sees each call first, with the real dispatcher passed in; whether the call reaches
    // the commands is up to the hook.
    builder.invoke_handler([dispatch, see = std::move(hooks.page_call)](Call&& call) {
      return see(std::move(call), dispatch);
    });
  } else {
    builder.invoke_handler(std::move(dispatch));
  }
  // A hook window handler replaces handle_window_event entirely; it is not chained.
  builder.on_window_event(hooks.window_event ? std::move(hooks.window_event)
                                             : shell::WindowEventHandler(handle_window_event));
  builder.on_another_start(handle_another_start);
  // The pool is started before the hook runs, so anything the hook dispatches already finds it.
  // setup_app's result goes back to the shell.
  builder.setup([commands, flag, before = std::move(hooks.before_setup)](shell::AppHandle app) {
    commands->start();
    if (before) {
      before(app);
    }
    return setup_app(std::move(app), flag);
  });
  // Built after all handlers are installed and just before run, which consumes it.
  shell::AppContext context = build_context_on_thread();
  if (auto result = builder.run(std::move(context)); !result) {
    fatal("error while running QueltaVPN desktop", result.error());
  }
}

// The program's own start: a default flag and no hooks.
void run() {
  start(VpnFlag{}, {});
}

std::expected<void, std::string> setup_app(shell::AppHandle app, VpnFlag flag) {
  // A copy of the handle for the animation thread; app itself is still needed for the tray and the
  // window.
  shell::AppHandle animation_handle = app;

  // A single item; its id "quit" is the only one handle_menu_event acts on.
  shell::Menu menu{{shell::MenuItem{"quit", "Quit QueltaVPN", true}}};

  shell::TrayIconBuilder tray("main");
  auto idle = shell::Image::from_png(tray_icon_idle());
  // If the idle image fails to decode, setup stops before any tray, window or thread exists, and
  // the error text goes to the shell.
  if (!idle) {
    return std::unexpected(idle.error());
  }
  // The left click does not open the menu; handle_tray_event uses it to toggle the window.
  tray.icon(std::move(*idle))
      .tooltip("QueltaVPN")
      .menu(std::move(menu))
      .show_menu_on_left_click(false)
      .on_menu_event(handle_menu_event)
      .on_tray_icon_event(handle_tray_event)
      .on_lost(handle_tray_lost);
  if (auto built = tray.build(app); !built) {
    return std::unexpected(built.error());
  }

  show_main_window(app);

  // std::thread throws system_error when it cannot start; that ends the process through fatal. The
  // thread is detached and never joined, since its loop does not end.
  try {
    std::thread(tray_animation_loop, std::move(animation_handle), std::move(flag)).detach();
  } catch (const std::system_error& error) {
    fatal("failed to spawn thread", error.what());
  }
  return {};
}

void show_main_window(const shell::AppHandle& app) {
  if (shell::Window* window = app.get_window("main")) {
    place_main_window(*window);
    window->show();
    window->set_focus();
  }
}

// The result of create_window is ignored. show_main_window then looks the window up by label, so
// it works whether the window was just built or already existed.
void bring_back_main_window(const shell::AppHandle& app) {
  (void)app.create_window("main");
  show_main_window(app);
}

void handle_another_start(shell::AppHandle app) {
  bring_back_main_window(app);
}

void handle_tray_lost(shell::AppHandle app) {
  bring_back_main_window(app);
}

void handle_menu_event(shell::AppHandle app, const shell::MenuEvent& event) {
  if (event.id == "quit") {
    app.exit(0);
  }
}

void handle_tray_event(shell::AppHandle app, const shell::TrayIconEvent& event) {
  // Only the release of a left click counts. The press, other buttons and other event kinds are
  // ignored, so one click toggles exactly once.
  if (event.kind != shell::TrayIconEvent::Kind::Click ||
      event.button != shell::TrayIconEvent::Button::Left ||
      event.state != shell::TrayIconEvent::ButtonState::Up) {
    return;
  }
  if (shell::Window* window = app.get_window("main")) {
    toggle_main_window(*window);
  }
}

// Disconnected wakes post Idle once, then nothing until a connected wake clears idle_shown_.
// Connected wakes alternate the two pulse frames, and phase_ also flips on that one Idle. From the
// initial state, connected, connected, off, off, connected gives Dim, Bright, Idle, none, Bright.
std::optional<TrayAnimation::Frame> TrayAnimation::on_wake(bool connected) {
  Frame frame;
  if (!connected) {
    if (idle_shown_) {
      return std::nullopt;
    }
    idle_shown_ = true;
    frame = Frame::Idle;
  } else {
    idle_shown_ = false;
    frame = phase_ ? Frame::PulseBright : Frame::PulseDim;
  }
  phase_ = !phase_;
  return frame;
}

void tray_animation_loop(shell::AppHandle app, VpnFlag flag) {
  TrayAnimation animation;
  for (;;) {
    // The thread sleeps before the first check, so the first change comes about 800 ms in; until
    // then the tray shows the idle icon from setup_app.
    std::this_thread::sleep_for(TRAY_ANIMATION_INTERVAL);
    // A relaxed load is enough because the flag is a lone bool that orders no other data.
    if (auto frame = animation.on_wake(flag.value->load(std::memory_order_relaxed))) {
      // The span points into constant data, so the copy captured by the posted lambda stays valid.
      std::span<const std::uint8_t> png = frame_bytes(*frame);
      (void)app.run_on_main_thread([handle = app, png] { set_tray_icon(handle, png); });
    }
  }
}

void set_tray_icon(shell::AppHandle app, std::span<const std::uint8_t> png) {
  // Without tray "main", or when the PNG fails to decode, the current icon stays.
  shell::TrayIcon* tray = app.tray_by_id("main");
  if (!tray) {
    return;
  }
  if (auto image = shell::Image::from_png(png)) {
    tray->set_icon(std::move(*image));
  }
}

shell::PhysicalPosition main_window_position(const shell::Monitor& monitor,
                                             std::optional<shell::PhysicalSize> outer_size) {
  // When the outer size is unknown, 360 x 600 is assumed.
  const shell::PhysicalSize size = outer_size.value_or(FALLBACK_WINDOW_SIZE);
  // Signed 32-bit arithmetic that wraps: done in unsigned, then reinterpreted.
  const auto wrap = [](std::uint32_t v) { return static_cast<std::int32_t>(v); };
  // On a 1920 x 1080 monitor at (0, 0) with a 360 x 600 window, x = 1920 - 360 - 16 = 1544 and y =
  // 1080 - 600 - 64 = 416. A 300-wide monitor wraps to -76, which is clamped to 0.
  std::int32_t x = wrap(static_cast<std::uint32_t>(monitor.position.x) + monitor.size.width -
                        size.width - static_cast<std::uint32_t>(WINDOW_MARGIN_RIGHT));
  std::int32_t y = wrap(static_cast<std::uint32_t>(monitor.position.y) + monitor.size.height -
                        size.height - static_cast<std::uint32_t>(WINDOW_MARGIN_BOTTOM));
  return {x < 0 ? 0 : x, y < 0 ? 0 : y};
}

void place_main_window(shell::Window& window) {
  // With no current monitor, the window keeps its position.
  const std::optional<shell::Monitor> monitor = window.current_monitor();
  if (!monitor) {
    return;
  }
  auto size = window.outer_size();
  std::optional<shell::PhysicalSize> outer;
  if (size) {
    outer = *size;
  }
  window.set_position(main_window_position(*monitor, outer));
}

void toggle_main_window(shell::Window& window) {
  if (window.is_visible()) {
    window.hide();
    return;
  }
  // The window is placed again on every show, not just the first.
  place_main_window(window);
  window.show();
  window.set_focus();
}

void handle_window_event(shell::Window& window, const shell::WindowEvent& event) {
  const shell::AppHandle app = window.app();
  const shell::TrayIcon* tray = app.tray_by_id("main");
  const bool tray_shown = tray && tray->shown();
  // With no tray the closed window leaves no way back in: closing it is quitting. Otherwise the
  // shell's default closes it, and a second start builds it again.
  if (event.kind == shell::WindowEvent::Kind::CloseRequested) {
    if (!tray_shown) {
      app.exit(0);
    }
    return;
  }
  // Only a loss of focus goes further; gaining focus and other events are ignored.
  if (event.kind != shell::WindowEvent::Kind::Focused || event.focused) {
    return;
  }
  // Hidden while no tray shows the icon, the window could not be brought back.
  if (tray_shown) {
    window.hide();
  }
}

} // namespace quelta
