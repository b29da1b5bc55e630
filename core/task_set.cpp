/*
 * Keeps running tasks in a map from id to Entry. spawn() registers an entry before launching its
 * coroutine, the completion handler erases it and wakes waiters, and stop() closes the set, posts
 * a cancellation to each strand and waits for the map to empty. The mutex guards the map, the id
 * counter and the stopping flag, while an entry's ended flag relies on its strand instead.
 */
#include "core/task_set.hpp"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace kestrelon {

namespace asio = boost::asio;

namespace {

struct Entry {
  explicit Entry(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal cancel;  // on `strand` only
  bool ended = false;                // on `strand` only
};

}  // namespace

struct TaskSet::Impl {
  explicit Impl(const asio::any_io_executor& ex) : executor(ex) {}
  asio::any_io_executor executor;
  mutable std::mutex mutex;
  std::condition_variable all_ended;
  bool stopping = false;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::shared_ptr<Entry>> tasks;
};

TaskSet::TaskSet(const asio::any_io_executor& executor) : impl_(std::make_shared<Impl>(executor)) {}

bool TaskSet::spawn(asio::awaitable<void> task) {
  std::shared_ptr<Entry> entry;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return false;
    // Ids are not reused, so a completion erases its own entry and no later one.
    id = impl_->next_id++;
    entry = std::make_shared<Entry>(impl_->executor);
    // Registered before the launch, as the task may end on another thread before spawn() returns
    // and its erase must find the id. The lock is released first because the completion takes it
    // too.
    impl_->tasks.emplace(id, entry);
  }
  // The completion runs on the entry's strand (the handler's default executor).
  asio::co_spawn(entry->strand, std::move(task),
                 asio::bind_cancellation_slot(entry->cancel.slot(),
                                              [impl = impl_, entry, id](std::exception_ptr) {
                                                // Set on the strand, so a cancellation queued behind
                                                // this handler sees it and does not emit.
                                                entry->ended = true;
                                                std::lock_guard lock(impl->mutex);
                                                impl->tasks.erase(id);
                                                impl->all_ended.notify_all();
                                              }));
  return true;
}

std::size_t TaskSet::stop(std::chrono::milliseconds limit) {
  std::vector<std::shared_ptr<Entry>> entries;
  {
    std::lock_guard lock(impl_->mutex);
    // Shares one lock with the copy below: a concurrent spawn is either in the copy or refused.
    impl_->stopping = true;
    for (const auto& [id, entry] : impl_->tasks)
      entries.push_back(entry);
  }
  for (const auto& entry : entries) {
    // The captured pointer keeps the signal alive even if the task ends and leaves the map before
    // this runs.
    asio::post(entry->strand, [entry] {
      if (!entry->ended) entry->cancel.emit(asio::cancellation_type::terminal);
    });
  }
  std::unique_lock lock(impl_->mutex);
  // Waiting releases the mutex so completions can erase their entries. With three tasks and two
  // ended by the limit, the result is 1.
  impl_->all_ended.wait_for(lock, limit, [&] { return impl_->tasks.empty(); });
  return impl_->tasks.size();
}

bool TaskSet::stopping() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->stopping;
}

std::size_t TaskSet::running() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->tasks.size();
}

}  // namespace kestrelon
