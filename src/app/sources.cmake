list(APPEND TARVEX_CORE_SOURCES
  src/app/config.cpp
  src/app/port_choice.cpp
  src/app/run.cpp
)
