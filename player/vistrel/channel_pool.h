// Threads for the channel workers of one GOP, kept from GOP to GOP: each
// job of a batch runs on a thread of its own (the workers pace their frames
// side by side), and the batch ends when every job has. Creating sixteen
// threads for every GOP cost more than the decoding they did (stacks mapped,
// faulted in and unmapped again each time).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vistrel {

class ChannelPool {
public:
    ChannelPool() = default;
    ~ChannelPool() { Stop(); }
    ChannelPool(const ChannelPool&) = delete;
    ChannelPool& operator=(const ChannelPool&) = delete;

    // Runs job(0) .. job(n - 1), each on its own thread, and waits for all.
    // False (and nothing run) when the threads cannot be made.
    bool Run(size_t n, const std::function<void(size_t)>& job) {
        if (n == 0) return true;
        std::unique_lock<std::mutex> l(m_);
        try {
            while (threads_.size() < n) {
                // A new thread serves batches from the next one on.
                threads_.emplace_back([this, seen = batch_] { ChannelWorkerThread(seen); });
            }
        } catch (...) {
            return false;
        }
        job_ = &job;
        n_ = n;
        next_ = 0;
        remaining_ = n;
        ++batch_;
        wake_.notify_all();
        done_.wait(l, [this] { return remaining_ == 0; });
        job_ = nullptr;
        return true;
    }

    // Ends and joins every thread; a later Run makes new ones.
    void Stop() {
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> l(m_);
            stop_ = true;
            threads.swap(threads_);
        }
        wake_.notify_all();
        for (auto& t : threads) {
            if (t.get_id() == std::this_thread::get_id()) t.detach();
            else if (t.joinable()) t.join();
        }
        std::lock_guard<std::mutex> l(m_);
        stop_ = false;
    }

private:
    void ChannelWorkerThread(uint64_t served) {
        std::unique_lock<std::mutex> l(m_);
        for (;;) {
            wake_.wait(l, [&] { return stop_ || (batch_ != served && next_ < n_); });
            if (stop_) return;
            served = batch_;  // one job per thread per batch
            const size_t index = next_++;
            const std::function<void(size_t)>* job = job_;
            l.unlock();
            (*job)(index);
            l.lock();
            if (--remaining_ == 0) done_.notify_all();
        }
    }

    std::mutex m_;
    std::condition_variable wake_, done_;
    std::vector<std::thread> threads_;
    const std::function<void(size_t)>* job_ = nullptr;
    size_t n_ = 0, next_ = 0, remaining_ = 0;
    uint64_t batch_ = 0;
    bool stop_ = false;
};

}  // namespace vistrel
