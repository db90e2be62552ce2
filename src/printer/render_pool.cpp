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

void RenderPool::grantLocked(std::vector<Buffer>& freed) {
    bool granted = false;
    while (!claims_.empty()) {
        Claim& claim = claims_.front();
        if (claim.task) {
            // A kept buffer of the size asked for passes to the task with its bytes.
            auto same = std::ranges::find(kept_, claim.bytes, &Kept::bytes);
            if (same != kept_.end()) {
                ready_.push_back({claim.bytes, std::move(claim.task), std::move(same->buffer)});
                kept_.erase(same);
                claims_.pop_front();
                work_.notify_one();
                continue;
            }
        }
        if (held_ != 0 && held_ + claim.bytes > options_.pageMemory) {
            if (kept_.empty()) {
                break;
            }
            held_ -= kept_.front().bytes;
            freed.push_back(std::move(kept_.front().buffer));
            kept_.pop_front();
            continue;
        }
        held_ += claim.bytes;
        peak_ = std::max(peak_, held_);
        if (claim.task) {
            ready_.push_back({claim.bytes, std::move(claim.task), {}});
            work_.notify_one();
        } else {
            *claim.granted = true;
            granted = true;
        }
        claims_.pop_front();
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

RenderPool::Lease RenderPool::lease(std::uint64_t bytes) {
    std::unique_lock lock(mutex_);
    bool granted = false;
    claims_.push_back({bytes, {}, &granted});
    std::vector<Buffer> freed;
    grantLocked(freed);
    if (!freed.empty()) {
        lock.unlock();
        freed.clear();
        lock.lock();
    }
    changed_.wait(lock, [&] { return granted; });
    return Lease(this, bytes);
}

void RenderPool::submit(std::uint64_t bytes, std::function<void(Lease)> task) {
    if (threads_.empty()) {
        task(lease(bytes));
        return;
    }
    std::vector<Buffer> freed;
    const std::lock_guard lock(mutex_);
    claims_.push_back({bytes, std::move(task), nullptr});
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
    return claims_.size();
}

std::uint64_t RenderPool::peakPageMemory() const {
    const std::lock_guard lock(mutex_);
    return peak_;
}

}  // namespace printer
