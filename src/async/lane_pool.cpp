#include "async/lane_pool.h"

#include <algorithm>
#include <thread>

namespace async {

namespace {

// A pool without threads would never run anything, and core threads start
// without waiting, so more of them than `maxThreads` would overstep it.
LanePool::Options checkedThreads(LanePool::Options options) {
  options.maxThreads = std::max<size_t>(options.maxThreads, 1);
  options.coreThreads = std::min(options.coreThreads, options.maxThreads);
  return options;
}

}  // namespace

LanePool::LanePool(Options options) : options_(checkedThreads(options)) {}

LanePool::~LanePool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  lanes_.clear();
  readyLanes_.clear();
  while (!idlers_.empty()) callIdlerLocked();
  growerWake_.notify_one();
  stopped_.wait(lock, [this] { return threads_ == 0 && !growing_; });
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
  queueReadyLocked(lane);
  findThreadLocked();
}

void LanePool::queueReadyLocked(std::string lane) {
  // Into an empty line, it is the front from now.
  if (readyLanes_.empty()) frontWaitingSince_ = std::chrono::steady_clock::now();
  readyLanes_.push_back(std::move(lane));
}

void LanePool::findThreadLocked() {
  // A called idler no longer counts as idle, so two lanes made ready at
  // once get two threads.
  if (!idlers_.empty())
    callIdlerLocked();
  else if (threads_ < options_.coreThreads)
    startThreadLocked();
  else if (!growing_ && threads_ < options_.maxThreads)
    startGrowerLocked();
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
  std::thread([this] {
    std::unique_lock lock(mu_);
    workerLoop(lock);
  }).detach();
}

void LanePool::startGrowerLocked() {
  growing_ = true;
  std::thread([this] { growerLoop(); }).detach();
}

void LanePool::growerLoop() {
  std::unique_lock lock(mu_);
  // A thread that frees up takes the front lane and restarts the clock, so
  // while the threads keep up the deadline keeps moving away. With no lane
  // waiting, the grower stays one more spell before it ends: under steady
  // load the line empties and fills many times a second, and a thread
  // started for each time would cost more than the wait it guards.
  for (;;) {
    if (stopping_ || threads_ >= options_.maxThreads) break;
    const auto now = std::chrono::steady_clock::now();
    const auto due = (readyLanes_.empty() ? now : frontWaitingSince_) + options_.growAfter;
    if (!readyLanes_.empty() && now >= due) {
      // This thread becomes the new one and takes the front lane; the lanes
      // behind it get a grower of their own.
      growing_ = false;
      ++threads_;
      if (readyLanes_.size() > 1 && threads_ < options_.maxThreads) startGrowerLocked();
      workerLoop(lock);
      return;
    }
    growerWake_.wait_until(lock, due);
    if (readyLanes_.empty() && std::chrono::steady_clock::now() >= due) break;
  }
  growing_ = false;
  threadEndedLocked();
}

void LanePool::workerLoop(std::unique_lock<std::mutex>& lock) {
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
    if (!readyLanes_.empty()) frontWaitingSince_ = std::chrono::steady_clock::now();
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
      queueReadyLocked(name);
  }
  --threads_;
  threadEndedLocked();
}

void LanePool::threadEndedLocked() {
  if (threads_ == 0 && !growing_) stopped_.notify_all();
}

}  // namespace async
