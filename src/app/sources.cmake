list(APPEND TARVEX_CORE_SOURCES
  src/app/app_context.cpp
  src/app/cli_probe.cpp
  src/app/command_line.cpp
  src/app/config.cpp
  src/app/installer.cpp
  src/app/page_commands.cpp
  src/app/port_choice.cpp
  src/app/run.cpp
  src/app/self_update.cpp
  src/app/windows.cpp
)
