# The seam between the shell and the commands: one page call, its one-shot answer and the JSON
# string that rejections are written in. Both sides build on it and on nothing of each other.
quelta_area(quelta_ipc
  SOURCES src/ipc.cpp
  DEPS Boost::json)
