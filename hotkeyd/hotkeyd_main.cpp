// kestrelon-hotkeyd: watches global key combinations and posts their actions to the
// desktop program's local API; see hotkeyd/daemon.hpp.
#include <string>
#include <vector>

#include "hotkeyd/daemon.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return kestrelon::run_hotkeyd(args);
}
