// The registry of running game adapters: which adapters run, the threads they run on,
// and the adapter list that the user interface shows.
//
// The set of enabled adapters is the settings' `adapters` list; sync_adapters brings the
// running set in line with it (stopping what is no longer listed, starting what is newly
// listed and has a definition of a kind that runs). Kinds that run a thread are looked
// up in a small table: the registry knows "log"; others (the League live client) are
// added with add_kind before the first synchronisation.
//
// Threads: sync_adapters and the listing run on their callers' threads and hold the
// registry mutex throughout, reading the definition files included. Each running
// adapter has one thread, owned by the registry: a stopped adapter's thread is joined
// once it has ended, and the registry's destructor stops and joins every thread.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "integrations/games/adapter_defs.hpp"
#include "integrations/games/adapter_sink.hpp"
#include "integrations/games/adapter_status.hpp"
#include "integrations/games/log_adapter.hpp"

namespace kestrelon {

// A running (or stopping) adapter: the definition it was started with and its status.
struct RunningAdapter {
  LogAdapter definition;
  std::shared_ptr<AdapterStatus> status;
};

// How one kind of adapter starts. `prepare` runs under the registry mutex before the
// thread starts (a log adapter compiles its rules there and reports bad ones); it
// returns the thread's body.
struct AdapterKind {
  // The thread's name, from the definition.
  std::function<std::string(const LogAdapter&)> thread_name;
  std::function<std::function<void()>(const LogAdapter& definition,
                                      const std::shared_ptr<AdapterStatus>& status,
                                      const std::shared_ptr<AdapterSink>& sink)>
      prepare;
};

// Starts a named thread running the body; throws std::system_error when it cannot.
using ThreadSpawner = std::function<std::thread(std::string name, std::function<void()> body)>;

struct AdapterRegistryOptions {
  // The pace of log adapters.
  AdapterTiming timing;
  // The platform's thread start when empty.
  ThreadSpawner spawn;
};

class AdapterRegistry {
 public:
  explicit AdapterRegistry(AdapterRegistryOptions options = {});
  ~AdapterRegistry();
  AdapterRegistry(const AdapterRegistry&) = delete;
  AdapterRegistry& operator=(const AdapterRegistry&) = delete;

  // Adds or replaces a kind that runs a thread. Call before the first synchronisation.
  void add_kind(std::string kind, AdapterKind runner);

  // Brings the running set in line with the enabled ids (in their order), loading the
  // definitions from the roots afresh. Stops emit "Adapter {name}: stopped".
  void sync(const std::vector<std::filesystem::path>& roots,
            const std::vector<std::string>& enabled, const std::shared_ptr<AdapterSink>& sink);

  // The adapter list: every definition of the roots in id order, with its status while
  // it runs here and the log file it would watch now.
  std::vector<AdapterInfo> list(const std::vector<std::filesystem::path>& roots,
                                const std::vector<std::string>& enabled);

  // Stops every adapter and joins its thread.
  void stop_all();

  // Ids of the running adapters, for tests and diagnostics.
  std::vector<std::string> running_ids();

 private:
  struct Worker {
    std::shared_ptr<AdapterStatus> status;
    std::thread thread;
  };

  RunningAdapter start_adapter(const LogAdapter& definition,
                               const std::shared_ptr<AdapterSink>& sink);
  void reap_ended();

  AdapterRegistryOptions options_;
  std::map<std::string, AdapterKind, std::less<>> kinds_;

  std::mutex mutex_;
  std::map<std::string, RunningAdapter> running_;
  // Ids whose thread could not be started: tried again at the next synchronisation.
  std::vector<std::string> failed_;
  std::vector<Worker> workers_;
};

// The snapshot of one running adapter.
AdapterStatusSnapshot adapter_status_snapshot(const RunningAdapter& adapter);

// The list over given definitions and running adapters (the caller holds the lock that
// guards `running`).
std::vector<AdapterInfo> load_adapters_with_status(
    const std::vector<std::filesystem::path>& roots, const std::vector<std::string>& enabled,
    const std::map<std::string, RunningAdapter>& running);

// The kind "log": rules compiled before the thread starts (a bad pattern is dropped and
// reported), the watcher's cycles on the thread.
AdapterKind log_adapter_kind(AdapterTiming timing);

}  // namespace kestrelon
