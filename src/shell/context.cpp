#include "shell/context.hpp"

#include "fatal.hpp"

#include "shell/embedded.hpp"
#include "version.hpp"

#include <charconv>

namespace quelta::shell {

namespace {

std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

} // namespace

std::optional<Url> Url::parse(std::string_view text) {
  std::size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) {
    return std::nullopt;
  }
  Url url;
  url.scheme = std::string(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  url.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  std::size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos) {
    auto port = parse_number(authority.substr(colon + 1));
    if (!port || *port > 65535) {
      return std::nullopt;
    }
    url.port = static_cast<std::uint16_t>(*port);
    authority = authority.substr(0, colon);
  }
  if (authority.empty()) {
    return std::nullopt;
  }
  url.host = std::string(authority);
  return url;
}

WebAssets embedded_web_assets() {
  std::vector<AssetEntry> files;
  files.reserve(embedded::kWebFileCount);
  for (std::size_t i = 0; i < embedded::kWebFileCount; ++i) {
    files.push_back({std::string(embedded::kWebFiles[i].path), embedded::kWebFiles[i].stream});
  }
  std::vector<CspHash> global{{CspHash::Kind::Script, std::string(embedded::kScriptHashSource)}};
  std::map<std::string, std::vector<CspHash>> per_html;
  for (const AssetEntry& file : files) {
    if (file.path.ends_with(".html")) {
      per_html[file.path] = {};
    }
  }
  return WebAssets(std::move(files), std::move(global), std::move(per_html));
}

AppContext build_context(WebAssets assets) {
  Config config;
  config.product_name = "QueltaVPN";
  config.version = std::string(kVersion);
  config.identifier = "app.queltavpn.desktop";

  WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = "QueltaVPN";
  main.width = 360.0;
  main.height = 600.0;
  main.create = true;
  main.visible = false;
  main.resizable = false;
  main.maximizable = false;
  main.minimizable = true;
  main.closable = true;
  main.decorations = false;
  main.shadow = true;
  main.skip_taskbar = true;
  config.windows.push_back(std::move(main));

  config.security.csp = std::string(kContentSecurityPolicy);

  auto dev_url = Url::parse("http://localhost:5173/");
  if (!dev_url) {
    fatal("invalid development address");
  }
  config.dev_url = std::move(*dev_url);
  config.frontend_dist = "../dist";
  config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                         "icons/icon.icns", "icons/icon.ico"};

  return AppContext{
      .config = std::move(config),
      .assets = std::move(assets),
      .default_window_icon = Icon{embedded::kWindowIconRgba, 32, 32},
      .tray_icon = std::nullopt,
      .authority = build_runtime_authority(),
      .extra_page_scripts = {},
  };
}

} // namespace quelta::shell
