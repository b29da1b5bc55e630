// kestrelon-fake-hotkeyd: a stand-in for the hotkey daemon in the supervisor's tests. It
// takes the daemon's command line and reads, from the file given to --bindings, a
// script of one step a line:
//
//   out TEXT        print TEXT and a line feed on standard output (flushed)
//   err TEXT        the same on standard error
//   dump FILE       append one line to FILE: the arguments after the program name,
//                   " | token=" and KESTRELON_API_TOKEN (or "-"), " | keys=" and the
//                   provider key variables that are set
//   fds FILE        append one line to FILE: the descriptors open in this program,
//                   in ascending order, separated by spaces
//   sleep MS        wait
//   stdin           wait until standard input ends
//   exit CODE       end with that code
//
// At the end of the script it exits 0.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The descriptors open in this program, without the one that reads the list.
std::vector<int> open_descriptors() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  return fds;
}

}  // namespace

int main(int argc, char** argv) {
  std::string script;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--bindings") script = argv[i + 1];
  }
  // Read whole, so that the script's own descriptor is closed while its steps run.
  std::ifstream file(script);
  if (!file) {
    std::cerr << "Error: reading " << script << "\n";
    return 1;
  }
  std::stringstream in;
  in << file.rdbuf();
  file.close();
  std::string line;
  while (std::getline(in, line)) {
    const auto space = line.find(' ');
    const std::string step = line.substr(0, space);
    const std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
    if (step == "out") {
      std::cout << arg << "\n" << std::flush;
    } else if (step == "err") {
      std::cerr << arg << "\n" << std::flush;
    } else if (step == "dump") {
      std::ofstream out(arg, std::ios::app);
      for (int i = 1; i < argc; ++i)
        out << (i > 1 ? " " : "") << argv[i];
      const char* token = std::getenv("KESTRELON_API_TOKEN");
      out << " | token=" << (token ? token : "-") << " | keys=";
      for (const char* name :
           {"ANTHROPIC_API_KEY", "CARTESIA_API_KEY", "ELEVENLABS_API_KEY", "OPENAI_API_KEY",
            "OBS_WEBSOCKET_PASSWORD", "KESTRELON_DEVICE_TOKEN", "KESTRELON_RESTORE_KEY"}) {
        if (std::getenv(name)) out << name << ",";
      }
      out << "\n";
    } else if (step == "fds") {
      const std::vector<int> fds = open_descriptors();
      std::ofstream out(arg, std::ios::app);
      for (std::size_t i = 0; i < fds.size(); ++i)
        out << (i > 0 ? " " : "") << fds[i];
      out << "\n";
    } else if (step == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(arg.c_str())));
    } else if (step == "stdin") {
      std::array<char, 64> buffer{};
      while (::read(0, buffer.data(), buffer.size()) > 0) {
      }
    } else if (step == "exit") {
      return std::atoi(arg.c_str());
    }
  }
  return 0;
}
