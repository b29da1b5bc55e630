/*
 * Keeps a set of adapter threads in line with a list of enabled ids. A start looks up the
 * definition's kind, lets it prepare a body, wraps that body so that its failure and its end reach
 * the status, and hands it to the spawner. One container holds an entry per id that should run,
 * another a worker per thread still to be joined, so a stopped adapter leaves the first at once
 * and the second only after its thread has ended. The status object is shared by both and by the
 * thread, and carries stop requests one way and results the other.
 */
#include "integrations/games/adapter_registry.hpp"

#include <algorithm>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "core/module_log.hpp"
#include "core/thread_name.hpp"
#include "integrations/games/log_paths.hpp"

namespace kestrelon {

namespace fs = std::filesystem;

namespace {

// The name is set from inside the new thread, before the body runs. A failed start surfaces as the
// std::system_error of the std::thread constructor, which start_adapter catches.
std::thread spawn_named(std::string name, std::function<void()> body) {
  return std::thread([name = std::move(name), body = std::move(body)] {
    set_thread_name(name);
    body();
  });
}

bool contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

AdapterKind log_adapter_kind(AdapterTiming timing) {
  AdapterKind kind;
  kind.thread_name = [](const LogAdapter& def) { return "kestrelon-adapter-" + def.id; };
  kind.prepare = [timing](const LogAdapter& def, const std::shared_ptr<AdapterStatus>& status,
                          const std::shared_ptr<AdapterSink>& sink) -> std::function<void()> {
    CompiledRules compiled = compile_rules(def.rules);
    // An error does not prevent the start: the rules that did compile still go to the thread.
    if (compiled.error) {
      status->set_error(*compiled.error);
      sink->emit(ActivityKind::error, fmt::format("Adapter {}: {}", def.name, *compiled.error));
    }
    // The rules move into the thread: a LineRegex is used by one thread only.
    auto rules = std::make_shared<std::vector<CompiledRule>>(std::move(compiled.rules));
    // std::function needs a copyable closure, which the shared pointer provides whatever a rule
    // allows. The body moves the rules out, so it can run only once; each start prepares a new
    // one.
    return [def, rules, status, sink, timing] {
      log_adapter_thread(def, std::move(*rules), status, sink, timing);
    };
  };
  return kind;
}

AdapterRegistry::AdapterRegistry(AdapterRegistryOptions options) : options_(std::move(options)) {
  if (!options_.spawn) options_.spawn = spawn_named;
  // Registered first, so a later add_kind with the same name replaces it.
  kinds_.emplace(std::string(kKindLog), log_adapter_kind(options_.timing));
}

AdapterRegistry::~AdapterRegistry() {
  stop_all();
}

void AdapterRegistry::add_kind(std::string kind, AdapterKind runner) {
  std::lock_guard lock(mutex_);
  kinds_.insert_or_assign(std::move(kind), std::move(runner));
}

// The caller holds mutex_ and has checked that the definition's kind is in kinds_: the lookup
// result is used without a test.
RunningAdapter AdapterRegistry::start_adapter(const LogAdapter& definition,
                                              const std::shared_ptr<AdapterSink>& sink) {
  RunningAdapter running{definition, std::make_shared<AdapterStatus>()};
  const auto kind = kinds_.find(definition.kind);
  std::function<void()> body = kind->second.prepare(definition, running.status, sink);
  auto status = running.status;
  // The thread holds its own share of the status, so it can still report after sync has erased the
  // running_ entry. The error is stored before the end is marked, so a status that has ended
  // already carries its reason.
  auto guarded_body = [status, body = std::move(body), name = definition.name] {
    try {
      body();
    } catch (const std::exception& e) {
      module_logger("kestrelon_api::adapters")
          .error("adapter thread failed adapter={} error={}", name, e.what());
      status->set_error(e.what());
    }
    status->mark_ended();
  };
  try {
    std::thread thread =
        options_.spawn(kind->second.thread_name(definition), std::move(guarded_body));
    workers_.push_back(Worker{running.status, std::move(thread)});
  } catch (const std::system_error& e) {
    // Shown in the list as a stopped adapter with the reason, and tried again at the next
    // synchronisation.
    const std::string text = fmt::format("could not start the adapter's thread: {}", e.what());
    running.status->set_error(text);
    running.status->request_stop();
    // No thread exists that could mark the end, so it is done here.
    running.status->mark_ended();
    sink->emit(ActivityKind::error, fmt::format("Adapter {}: {}", definition.name, text));
    failed_.push_back(definition.id);
  }
  return running;
}

// Joins only threads whose status has ended, so a synchronisation does not wait for an adapter
// that is still winding down; that worker stays for a later call.
void AdapterRegistry::reap_ended() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->status->ended()) {
      if (it->thread.joinable()) it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

// Stops come first and depend on the enabled list alone: an adapter whose definition file has
// vanished keeps running while its id is listed. An id in failed_ also has an entry in running_,
// which keeps its error visible in the list.
void AdapterRegistry::sync(const std::vector<fs::path>& roots,
                           const std::vector<std::string>& enabled,
                           const std::shared_ptr<AdapterSink>& sink) {
  std::lock_guard lock(mutex_);
  for (auto it = running_.begin(); it != running_.end();) {
    if (contains(enabled, it->first)) {
      ++it;
      continue;
    }
    it->second.status->request_stop();
    sink->emit(ActivityKind::config,
               fmt::format("Adapter {}: stopped", it->second.definition.name));
    std::erase(failed_, it->first);
    it = running_.erase(it);
  }
  const std::map<std::string, LogAdapter> definitions = load_all_adapters(roots);
  for (const std::string& id : enabled) {
    const bool retry = contains(failed_, id);
    // A running adapter is left alone even if its file has changed; the new definition takes
    // effect after it is disabled and enabled again. This also skips an id listed twice once it
    // has started.
    if (running_.contains(id) && !retry) continue;
    const auto def = definitions.find(id);
    if (def == definitions.end()) continue;
    if (!kinds_.contains(def->second.kind)) continue;
    // The failed entry is dropped only now that a definition and a kind are known; until then it
    // stays with its error. It must go before emplace, which would not replace it.
    if (retry) {
      std::erase(failed_, id);
      running_.erase(id);
    }
    running_.emplace(id, start_adapter(def->second, sink));
  }
  reap_ended();
}

std::vector<AdapterInfo> AdapterRegistry::list(const std::vector<fs::path>& roots,
                                               const std::vector<std::string>& enabled) {
  std::lock_guard lock(mutex_);
  return load_adapters_with_status(roots, enabled, running_);
}

// May be called again, as the destructor does: a second call finds both containers empty.
void AdapterRegistry::stop_all() {
  std::vector<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, adapter] : running_)
      adapter.status->request_stop();
    running_.clear();
    failed_.clear();
    // Moved out so that the joins run without the mutex; a thread that called into the registry
    // while ending would otherwise deadlock with this one.
    workers = std::move(workers_);
    workers_.clear();
  }
  // Every stop was requested before the first join, so the threads wind down side by side. The
  // list also includes adapters that sync stopped earlier but has not reaped.
  for (Worker& w : workers) {
    w.status->request_stop();
    if (!w.thread.joinable()) continue;
    // The last share of the session may be dropped on an adapter's own thread, which
    // then ends the registry: it cannot wait for itself.
    if (w.thread.get_id() == std::this_thread::get_id()) {
      // Destroying a std::thread that is still joinable calls std::terminate, so it has to be let
      // go here.
      w.thread.detach();
    } else {
      w.thread.join();
    }
  }
}

std::vector<std::string> AdapterRegistry::running_ids() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  for (const auto& [id, adapter] : running_)
    ids.push_back(id);
  return ids;
}

AdapterStatusSnapshot adapter_status_snapshot(const RunningAdapter& adapter) {
  return snapshot_status(adapter.definition.id, *adapter.status);
}

std::vector<AdapterInfo> load_adapters_with_status(
    const std::vector<fs::path>& roots, const std::vector<std::string>& enabled,
    const std::map<std::string, RunningAdapter>& running) {
  std::vector<AdapterInfo> out;
  for (const auto& [id, def] : load_all_adapters(roots)) {
    AdapterInfo info = adapter_info_from(def);
    // Enabled repeats the settings and says nothing about running: an id of a kind without a
    // runner is enabled and has no status.
    info.enabled = contains(enabled, id);
    if (const auto r = running.find(id); r != running.end())
      info.status = adapter_status_snapshot(r->second);
    if (def.kind == kKindLog) {
      // Looked up afresh for log adapters whether or not they run, so the list can name the file
      // before the adapter is enabled.
      if (auto file = resolve_log_file(def)) info.resolved = file->string();
    }
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace kestrelon
