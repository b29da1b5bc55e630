// The web engine's allocator gives memory back to the system on a thread of its own.
// Once nothing is left to give back, that thread still wakes ten times a second for ten
// seconds before it sleeps until there is something again; with the page asking for the
// status every 1.5 s it never got to sleep, in this program's process or the page's.
// let_engine_allocator_sleep() has it sleep as soon as it has nothing to do: the memory
// is given back as before, and the thread is woken when there is some.
//
// Thread safety: any thread; the engine's thread reads the setting at each of its rounds.
#pragma once

namespace kestrelon::desktop {

// True when the engine loaded in this process has that setting (and it is now set).
bool let_engine_allocator_sleep();

}  // namespace kestrelon::desktop
