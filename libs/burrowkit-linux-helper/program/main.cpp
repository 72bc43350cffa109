// burrowkit-linux-helper: the first process inside every sandbox. Everything it does is
// in run_helper; the exit code is what that returns.
#include <string>
#include <vector>

#include "burrowkit/helper/run.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The helper makes itself non-dumpable, which keeps LeakSanitizer from stopping its threads
// at exit; its memory ends with the sandbox anyway.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  return burrowkit::helper::run_helper(arguments) & 0xff;
}
