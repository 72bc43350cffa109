// burrowkit-linux-helper: the first process inside every sandbox. Everything it does is
// in run_helper; the exit code is what that returns.
#include <string>
#include <vector>

#include "burrowkit/helper/run.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  return burrowkit::helper::run_helper(arguments) & 0xff;
}
