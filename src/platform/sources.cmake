list(APPEND TARVEX_CORE_SOURCES
  src/platform/runtime.cpp
  src/platform/fd.cpp
  src/platform/secure_random.cpp
  src/platform/uuid.cpp
  src/platform/clock.cpp
  src/platform/log.cpp
  src/platform/child_process.cpp
  src/platform/spawn.cpp
  src/platform/child_blocking.cpp
  src/platform/archive_extract.cpp
  src/platform/pty.cpp
  src/platform/descriptor_limit.cpp
  src/platform/exit_hooks.cpp
  src/platform/utf8.cpp
  src/platform/semver.cpp
  src/platform/minisign.cpp
  src/platform/download.cpp
  src/platform/base64.cpp
  src/platform/url.cpp
  src/platform/socket_owner.cpp
  src/platform/http/message.cpp
  src/platform/http/router.cpp
  src/platform/http/json_body.cpp
  src/platform/http/upgrade.cpp
  src/platform/http/cors.cpp
  src/platform/http/server.cpp
  src/platform/http/websocket.cpp
  src/platform/http/websocket_frame.cpp
  src/platform/http/gathering_socket.cpp
  src/platform/http/ws_client.cpp
  src/platform/http/client.cpp
  src/platform/version.cpp
)
# Only this file sees the version, so a new version rebuilds one file.
set_source_files_properties(src/platform/version.cpp PROPERTIES
  COMPILE_DEFINITIONS TARVEX_VERSION="${PROJECT_VERSION}")
