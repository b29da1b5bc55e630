// kestrelon-desktop: the co-host's desktop program (the window, the tray and the local
// API). Without a display it says so and ends with status 1.
#include "commands/dispatch.hpp"
#include "desktop/app.hpp"

int main(int argc, char** argv) {
  return kestrelon::desktop::run(argc, argv, kestrelon::commands::dispatch_command);
}
