/*
 * Program entry: hands control to quelta::run, and returns 0 once it returns.
 */
#include "app.hpp"

int main() {
  quelta::run();
}
