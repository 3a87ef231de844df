list(APPEND TARVEX_CORE_SOURCES
  src/server/auth.cpp
  src/server/ws_handler.cpp
  src/server/session_handler.cpp
  src/server/routes.cpp
  src/server/mod.cpp
  src/server/command_handler.cpp
  src/server/command_args.cpp
  src/server/command_run.cpp
)
