#include "platform/process.hpp"

#include <glib.h>

#include <sys/wait.h>

#include <memory>

namespace quelta::platform {
namespace {

struct GFreeDeleter {
  void operator()(gchar* p) const { g_free(p); }
};
struct GErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};

} // namespace

std::expected<ProcessOutput, std::string> run_process(const std::vector<std::string>& argv) {
  if (argv.empty() || argv.front().empty()) {
    return std::unexpected(std::string("no program to run"));
  }
  std::vector<gchar*> c_argv;
  c_argv.reserve(argv.size() + 1);
  for (const auto& arg : argv) {
    // g_spawn_sync takes non-const strings but does not change them.
    c_argv.push_back(const_cast<gchar*>(arg.c_str()));
  }
  c_argv.push_back(nullptr);

  gchar* raw_out = nullptr;
  gchar* raw_err = nullptr;
  gint wait_status = 0;
  GError* raw_error = nullptr;
  const gboolean started =
      g_spawn_sync(nullptr, c_argv.data(), nullptr,
                   static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_CLOEXEC_PIPES), nullptr,
                   nullptr, &raw_out, &raw_err, &wait_status, &raw_error);
  std::unique_ptr<gchar, GFreeDeleter> out(raw_out);
  std::unique_ptr<gchar, GFreeDeleter> err(raw_err);
  std::unique_ptr<GError, GErrorDeleter> error(raw_error);
  if (!started) {
    return std::unexpected(
        std::string(error ? error->message : "the process could not be started"));
  }

  ProcessOutput result;
  if (out) {
    result.standard_output = out.get();
  }
  if (err) {
    result.error_output = err.get();
  }
  if (WIFEXITED(wait_status)) {
    result.exit_code = WEXITSTATUS(wait_status);
    result.success = *result.exit_code == 0;
  }
  return result;
}

} // namespace quelta::platform
