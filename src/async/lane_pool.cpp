#include "async/lane_pool.h"

#include <algorithm>
#include <thread>

namespace async {

namespace {

// A pool without threads would never run anything.
LanePool::Options atLeastOneThread(LanePool::Options options) {
  options.maxThreads = std::max<size_t>(options.maxThreads, 1);
  return options;
}

}  // namespace

LanePool::LanePool(Options options) : options_(atLeastOneThread(options)) {}

LanePool::~LanePool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  lanes_.clear();
  readyLanes_.clear();
  while (!idlers_.empty()) callIdlerLocked();
  stopped_.wait(lock, [this] { return threads_ == 0; });
}

size_t LanePool::Threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

void LanePool::Post(const std::string& lane, std::function<void()> work) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  Lane& l = lanes_[lane];
  l.work.push_back(std::move(work));
  if (l.running || l.work.size() > 1) return;  // already queued or under way
  readyLanes_.push_back(lane);
  // Every waiting lane gets a thread of its own: an idle one if there is
  // one, else a new one (a called idler no longer counts as idle, so two
  // lanes made ready at once get two threads).
  if (!idlers_.empty())
    callIdlerLocked();
  else if (threads_ < options_.maxThreads)
    startThreadLocked();
}

void LanePool::callIdlerLocked() {
  Idler* idler = idlers_.back();
  idlers_.pop_back();
  idler->called = true;
  idler->wake.notify_one();
}

void LanePool::startThreadLocked() {
  ++threads_;
  // Detached: the destructor waits for the count instead of joining, so a
  // thread that ends on idleness needs nobody to reap it.
  std::thread([this] { workerLoop(); }).detach();
}

void LanePool::workerLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopping_) break;
    if (readyLanes_.empty()) {
      Idler self;
      idlers_.push_back(&self);
      const bool called = self.wake.wait_for(lock, options_.idleExit, [&self] { return self.called; });
      if (!called) {
        std::erase(idlers_, &self);
        if (threads_ > options_.coreThreads) break;
      }
      continue;
    }
    const std::string name = std::move(readyLanes_.front());
    readyLanes_.pop_front();
    Lane& lane = lanes_[name];
    lane.running = true;
    std::function<void()> work = std::move(lane.work.front());
    lane.work.pop_front();
    lock.unlock();
    work();
    work = nullptr;
    lock.lock();
    if (stopping_) break;
    // The lane's next item goes to the back of the line: lanes take turns.
    Lane& after = lanes_[name];
    after.running = false;
    if (after.work.empty())
      lanes_.erase(name);
    else
      readyLanes_.push_back(name);
  }
  --threads_;
  // Under the lock: once it is released the pool may be gone.
  if (threads_ == 0) stopped_.notify_all();
}

}  // namespace async
