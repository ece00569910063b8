#pragma once

#include <functional>

namespace quelta::shell {

// Queues `task` for the GTK main loop from any thread; it runs there once and is destroyed
// there. Called on the main thread itself, it runs at once.
void post_to_main(std::function<void()> task);

} // namespace quelta::shell
