list(APPEND TARVEX_CORE_SOURCES
  src/shell/app_handle.cpp
  src/shell/application.cpp
)
