# The shared state, the ten page commands and their dispatcher.
quelta_area(quelta_commands
  SOURCES src/commands.cpp
  DEPS PkgConfig::SODIUM PkgConfig::GLIB Boost::json)
