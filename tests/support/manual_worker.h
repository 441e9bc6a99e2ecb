#pragma once

// A worker whose jobs run when the test says so, on the test's thread, in the order posted.

#include <cstddef>
#include <deque>

#include "platform/worker.h"

namespace tolvane::testing {

class ManualWorker final : public Worker {
 public:
  void post(Job job) override { jobs_.push_back(std::move(job)); }
  // The oldest job.
  void runOne() {
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    job();
  }
  // Every job, those posted meanwhile included.
  void runAll() {
    while (!jobs_.empty()) runOne();
  }
  std::size_t pending() const { return jobs_.size(); }

 private:
  std::deque<Job> jobs_;
};

}  // namespace tolvane::testing
