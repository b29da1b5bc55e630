// Names the calling thread. Linux keeps at most 15 bytes of a thread's name: the OS name
// is the first 15 bytes, while logs keep the full name.
#pragma once

#include <string_view>

namespace kestrelon {

void set_thread_name(std::string_view name);

}  // namespace kestrelon
