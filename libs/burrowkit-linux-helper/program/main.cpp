// burrowkit-linux-helper: the first process inside every sandbox.
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  (void)arguments;
  return 125;
}
