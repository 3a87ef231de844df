list(APPEND TARVEX_CORE_SOURCES
  src/platform/runtime.cpp
  src/platform/secure_random.cpp
  src/platform/uuid.cpp
  src/platform/clock.cpp
  src/platform/log.cpp
  src/platform/child_process.cpp
  src/platform/spawn.cpp
  src/platform/pty.cpp
  src/platform/utf8.cpp
  src/platform/http/message.cpp
  src/platform/http/router.cpp
  src/platform/http/json_body.cpp
  src/platform/http/upgrade.cpp
  src/platform/http/cors.cpp
  src/platform/http/server.cpp
  src/platform/http/websocket.cpp
)
