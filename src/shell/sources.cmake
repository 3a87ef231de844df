list(APPEND TARVEX_CORE_SOURCES
  src/shell/app_handle.cpp
  src/shell/application.cpp
  src/shell/bridge.cpp
  src/shell/bridge_scripts.cpp
  src/shell/call.cpp
  src/shell/capability.cpp
  src/shell/installation.cpp
  src/shell/delivery.cpp
  src/shell/local_pages.cpp
  src/shell/menu.cpp
  src/shell/url_pattern.cpp
  src/shell/window.cpp
  src/shell/events.cpp
  src/shell/plugins/websocket.cpp
  src/shell/plugins/http.cpp
  src/shell/plugins/oauth.cpp
  src/shell/plugins/app.cpp
  src/shell/plugins/process.cpp
  src/shell/plugins/opener.cpp
  src/shell/plugins/updater.cpp
  src/shell/updater/manifest.cpp
  src/shell/updater/updater.cpp
  # resources, image, menu, tray
  src/shell/resources.cpp
  src/shell/plugins/resources.cpp
  src/shell/plugins/image.cpp
  src/shell/plugins/image_decode.cpp
  src/shell/plugins/menu_items.cpp
  src/shell/plugins/menu.cpp
  src/shell/plugins/status_notifier.cpp
  src/shell/plugins/tray.cpp
  # window, webview, path
  src/shell/plugins/window.cpp
  src/shell/plugins/webview.cpp
  src/shell/plugins/path.cpp
)
