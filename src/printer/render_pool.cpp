#include "printer/render_pool.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace printer {

RenderPool::Lease::Lease(Lease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), bytes_(std::exchange(other.bytes_, 0)),
      buffer_(std::move(other.buffer_)) {}

RenderPool::Lease& RenderPool::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        end();
        pool_ = std::exchange(other.pool_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
        buffer_ = std::move(other.buffer_);
    }
    return *this;
}

RenderPool::Lease::~Lease() { end(); }

void RenderPool::Lease::end() noexcept {
    if (pool_ != nullptr) {
        std::exchange(pool_, nullptr)->release(bytes_, std::move(buffer_));
    }
}

std::span<std::uint8_t> RenderPool::Lease::buffer() {
    if (!buffer_) {
        buffer_ = Buffer(static_cast<std::size_t>(bytes_));
    }
    return buffer_.bytes();
}

RenderPool::RenderPool(Options options) : options_(options), documentMemory_(options.documentMemory) {
    unsigned threads = options_.threads;
    if (threads == 0) {
        threads = std::max(2u, std::thread::hardware_concurrency());
    }
    // Fewer workers than asked for when the system has no more threads to
    // give; with none at all, submitted work runs on the submitting thread.
    try {
        for (unsigned i = 0; i < threads; ++i) {
            threads_.emplace_back([this] { work(); });
        }
    } catch (const std::system_error&) {
    }
}

RenderPool::~RenderPool() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_.notify_all();
    for (std::thread& thread : threads_) {
        thread.join();
    }
}

RenderPool& RenderPool::shared() {
    static RenderPool pool;
    return pool;
}

RenderPool::JobId RenderPool::newJob() {
    const std::lock_guard lock(mutex_);
    return ++lastJob_;
}

void RenderPool::addClaimLocked(JobId job, Claim claim) {
    std::deque<Claim>& queue = claims_[job];
    if (queue.empty()) {
        turns_.push_back(job);
    }
    queue.push_back(std::move(claim));
    ++waiting_;
}

void RenderPool::grantClaimLocked(Claim& claim, Buffer buffer) {
    if (claim.task) {
        ready_.push_back({claim.bytes, std::move(claim.task), std::move(buffer)});
        ++running_;
        work_.notify_one();
    } else {
        *claim.granted = true;
    }
}

void RenderPool::grantLocked(std::vector<Buffer>& freed) {
    bool granted = false;
    while (!turns_.empty()) {
        const auto queue = claims_.find(turns_.front());
        Claim& claim = queue->second.front();
        if (claim.task && running_ >= threads_.size()) {
            // Work waits, keeping its turn, for a worker to take it.
            break;
        }
        // A kept buffer of the size asked for passes to the task with its bytes.
        auto same = claim.task ? std::ranges::find(kept_, claim.bytes, &Kept::bytes) : kept_.end();
        if (same != kept_.end()) {
            grantClaimLocked(claim, std::move(same->buffer));
            kept_.erase(same);
        } else if (held_ != 0 && held_ + claim.bytes > options_.pageMemory) {
            if (kept_.empty()) {
                break;
            }
            held_ -= kept_.front().bytes;
            freed.push_back(std::move(kept_.front().buffer));
            kept_.pop_front();
            continue;
        } else {
            held_ += claim.bytes;
            peak_ = std::max(peak_, held_);
            granted = granted || !claim.task;
            grantClaimLocked(claim, {});
        }
        // The job's next claim waits for the turns of the others.
        const JobId job = turns_.front();
        turns_.pop_front();
        queue->second.pop_front();
        --waiting_;
        if (queue->second.empty()) {
            claims_.erase(queue);
        } else {
            turns_.push_back(job);
        }
    }
    // Nobody waits for what is kept.
    if (claims_.empty()) {
        for (Kept& kept : kept_) {
            held_ -= kept.bytes;
            freed.push_back(std::move(kept.buffer));
        }
        kept_.clear();
    }
    if (granted) {
        changed_.notify_all();
    }
}

void RenderPool::grantFreeing(std::unique_lock<std::mutex>& lock) {
    std::vector<Buffer> freed;
    grantLocked(freed);
    if (!freed.empty()) {
        lock.unlock();
        freed.clear();
        lock.lock();
    }
}

void RenderPool::release(std::uint64_t bytes, Buffer buffer) {
    std::vector<Buffer> freed;
    const std::lock_guard lock(mutex_);
    if (buffer && !claims_.empty()) {
        kept_.push_back({bytes, std::move(buffer)});
    } else {
        held_ -= bytes;
        freed.push_back(std::move(buffer));
    }
    grantLocked(freed);
}

RenderPool::Lease RenderPool::lease(std::uint64_t bytes, JobId job) {
    std::unique_lock lock(mutex_);
    bool granted = false;
    addClaimLocked(job, {bytes, {}, &granted});
    grantFreeing(lock);
    changed_.wait(lock, [&] { return granted; });
    return Lease(this, bytes);
}

void RenderPool::submit(std::uint64_t bytes, std::function<void(Lease)> task, JobId job) {
    if (threads_.empty()) {
        task(lease(bytes, job));
        return;
    }
    std::vector<Buffer> freed;
    const std::lock_guard lock(mutex_);
    addClaimLocked(job, {bytes, std::move(task), nullptr});
    grantLocked(freed);
}

void RenderPool::runNext(std::unique_lock<std::mutex>& lock, Batch& batch) {
    const std::size_t index = batch.next++;
    if (batch.next == batch.count) {
        batches_.erase(std::ranges::find(batches_, &batch));
    }
    lock.unlock();
    (*batch.body)(index);
    lock.lock();
    if (++batch.done == batch.count) {
        changed_.notify_all();
    }
}

void RenderPool::parallelFor(std::size_t count, const std::function<void(std::size_t)>& body) {
    if (count == 0) {
        return;
    }
    Batch batch{.count = count, .body = &body};
    std::unique_lock lock(mutex_);
    batches_.push_back(&batch);
    if (count > 1) {
        work_.notify_all();
    }
    while (batch.next < batch.count) {
        runNext(lock, batch);
    }
    changed_.wait(lock, [&] { return batch.done == batch.count; });
}

void RenderPool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] { return stopping_ || !batches_.empty() || !ready_.empty(); });
        if (!batches_.empty()) {
            runNext(lock, *batches_.front());
            continue;
        }
        if (!ready_.empty()) {
            Ready ready = std::move(ready_.front());
            ready_.pop_front();
            lock.unlock();
            // The task, and whatever it holds, ends before the lock is taken again.
            std::exchange(ready.task, {})(Lease(this, ready.bytes, std::move(ready.buffer)));
            lock.lock();
            // This worker is free for the work whose turn it is.
            --running_;
            grantFreeing(lock);
            continue;
        }
        return;
    }
}

bool RenderPool::takeStoreMemory(std::uint64_t bytes) {
    const std::lock_guard lock(mutex_);
    if (stored_ + bytes > options_.storeMemory) {
        return false;
    }
    stored_ += bytes;
    return true;
}

void RenderPool::returnStoreMemory(std::uint64_t bytes) {
    const std::lock_guard lock(mutex_);
    stored_ -= bytes;
}

std::size_t RenderPool::waiting() const {
    const std::lock_guard lock(mutex_);
    return waiting_;
}

std::uint64_t RenderPool::peakPageMemory() const {
    const std::lock_guard lock(mutex_);
    return peak_;
}

}  // namespace printer
