#include "shell/context.hpp"

#include "fatal.hpp"

#include "shell/embedded.hpp"
#include "version.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>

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

std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer version;
  if (std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    version.build = std::string(text.substr(plus + 1));
    text = text.substr(0, plus);
  }
  if (std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    version.pre_release = std::string(text.substr(dash + 1));
    text = text.substr(0, dash);
  }
  std::size_t a = text.find('.');
  std::size_t b = a == std::string_view::npos ? a : text.find('.', a + 1);
  if (b == std::string_view::npos) {
    return std::nullopt;
  }
  auto major = parse_number(text.substr(0, a));
  auto minor = parse_number(text.substr(a + 1, b - a - 1));
  auto patch = parse_number(text.substr(b + 1));
  if (!major || !minor || !patch) {
    return std::nullopt;
  }
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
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

  auto version = SemVer::parse(kVersion);
  if (!version) {
    fatal("invalid package version");
  }
  PackageInfo package{"QueltaVPN", std::move(*version), "QueltaVPN", "QueltaVPN desktop client",
                      "queltavpn-desktop"};

  return AppContext{
      .config = std::move(config),
      .assets = std::move(assets),
      .default_window_icon = Icon{embedded::kWindowIconRgba, 32, 32},
      .tray_icon = std::nullopt,
      .package_info = std::move(package),
      .authority = build_runtime_authority(),
      .extra_page_scripts = {},
  };
}

} // namespace quelta::shell
