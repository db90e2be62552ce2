#pragma once

// The rendering work of every print job in the process: worker threads that
// all jobs share, one bound on the memory that page rasters and page bitmaps
// take together, one on the compressed pages kept in memory, and one on what
// MuPDF holds for the jobs' documents. However many jobs run and however long
// their documents, the process stays within them.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "platform/memory.h"
#include "printer/memory_bound.h"

namespace printer {

class RenderPool {
public:
    struct Options {
        // Worker threads; 0: one a processor core.
        unsigned threads = 0;
        // Page rasters being drawn and page bitmaps being printed, at once:
        // three A4 pages at 600 dpi (104,412,960 bytes each as 24-bit DIBs).
        std::uint64_t pageMemory = 320'000'000;
        // Compressed pages kept in memory by all jobs; the rest is written to
        // temporary files.
        std::uint64_t storeMemory = 48'000'000;
        // What MuPDF may hold for the documents of all jobs together: two
        // jobs at their own bound (kDocumentMemory).
        std::uint64_t documentMemory = 1ULL << 30;
    };

    // Page memory held; given back when this ends.
    class Lease {
    public:
        Lease() = default;
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&& other) noexcept;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease();

        [[nodiscard]] std::uint64_t bytes() const noexcept { return bytes_; }
        // A buffer of bytes() bytes for the lease's work, made on first use
        // (empty when there is no memory for it). The pool hands a submitted
        // task the buffer of an earlier one when it can, so that a page's
        // hundred megabytes are not mapped afresh for every page; its bytes
        // are then that page's.
        [[nodiscard]] std::span<std::uint8_t> buffer();

    private:
        friend class RenderPool;
        Lease(RenderPool* pool, std::uint64_t bytes, platform::LargeBuffer buffer = {})
            : pool_(pool), bytes_(bytes), buffer_(std::move(buffer)) {}
        void end() noexcept;
        RenderPool* pool_ = nullptr;
        std::uint64_t bytes_ = 0;
        platform::LargeBuffer buffer_;
    };

    explicit RenderPool(Options options);
    RenderPool() : RenderPool(Options{}) {}
    RenderPool(const RenderPool&) = delete;
    RenderPool& operator=(const RenderPool&) = delete;
    // Runs the work already granted, then joins the workers.
    ~RenderPool();

    // The pool of the process, made on first use; its workers are joined at exit.
    [[nodiscard]] static RenderPool& shared();

    // Whose claims of page memory they are: each print job's are granted in
    // the order the job made them, and the jobs with claims waiting take
    // turns, one claim each, so that a short job beside a long one waits for
    // a few of its pages, not for all of them. 0 is work of no job in
    // particular, which takes turns like a job.
    using JobId = std::uint64_t;
    [[nodiscard]] JobId newJob();

    // Waits until `bytes` of page memory can be held. A claim is granted at
    // its turn (see JobId) and when its bytes fit beside what is held; until
    // then no claim after it is granted. A claim larger than the whole bound
    // waits until nothing else is held.
    [[nodiscard]] Lease lease(std::uint64_t bytes, JobId job = 0);

    // Runs `task` on a worker once `bytes` of page memory are held for it;
    // the lease ends with the task unless the task keeps it. Work is granted
    // its memory only when a worker is free to take it, so that work granted
    // runs in the order of the turns. Must not throw.
    void submit(std::uint64_t bytes, std::function<void(Lease)> task, JobId job = 0);

    // Runs body(i) for every i below `count` on the workers and on the
    // calling thread, and returns when all have run. Such work goes before
    // waiting submitted tasks, and needs no page memory. Must not throw.
    void parallelFor(std::size_t count, const std::function<void(std::size_t)>& body);

    // Compressed-page memory: taken when it fits within the bound, else not.
    [[nodiscard]] bool takeStoreMemory(std::uint64_t bytes);
    void returnStoreMemory(std::uint64_t bytes);

    // The bound on MuPDF's memory that every job's document counts against.
    [[nodiscard]] MemoryBound& documentMemory() noexcept { return documentMemory_; }

    // Claims for page memory made and not yet granted.
    [[nodiscard]] std::size_t waiting() const;
    // The most page memory held at once so far.
    [[nodiscard]] std::uint64_t peakPageMemory() const;

private:
    using Buffer = platform::LargeBuffer;
    struct Claim {
        std::uint64_t bytes = 0;
        std::function<void(Lease)> task;  // empty for a waiting lease
        bool* granted = nullptr;
    };
    struct Ready {
        std::uint64_t bytes = 0;
        std::function<void(Lease)> task;
        Buffer buffer;
    };
    // A buffer kept for the claims waiting; its bytes count as held.
    struct Kept {
        std::uint64_t bytes = 0;
        Buffer buffer;
    };
    struct Batch {
        std::size_t count = 0;
        const std::function<void(std::size_t)>* body = nullptr;
        std::size_t next = 0;
        std::size_t done = 0;
    };

    void work();
    // Grants claims at their turns; buffers no claim can use go to `freed`,
    // to be freed once the lock is given up.
    void grantLocked(std::vector<Buffer>& freed);
    // grantLocked, then the freed buffers are freed with `lock` given up meanwhile.
    void grantFreeing(std::unique_lock<std::mutex>& lock);
    // Grants `claim` with the memory held for it, kept `buffer` or none.
    void grantClaimLocked(Claim& claim, Buffer buffer);
    void addClaimLocked(JobId job, Claim claim);
    void release(std::uint64_t bytes, Buffer buffer);
    // Runs the next item of `batch`, whose turn it is; unlocks around the body.
    void runNext(std::unique_lock<std::mutex>& lock, Batch& batch);

    const Options options_;
    mutable std::mutex mutex_;
    std::condition_variable work_;     // workers: something to do, or stopping
    std::condition_variable changed_;  // leases granted, batches done
    std::map<JobId, std::deque<Claim>> claims_;  // waiting, by job
    std::deque<JobId> turns_;  // the jobs with claims waiting, whose turn is next first
    std::size_t waiting_ = 0;
    std::size_t running_ = 0;  // work granted and not yet ended
    JobId lastJob_ = 0;
    std::deque<Ready> ready_;
    std::deque<Batch*> batches_;
    std::deque<Kept> kept_;
    std::uint64_t held_ = 0;
    std::uint64_t peak_ = 0;
    std::uint64_t stored_ = 0;
    MemoryBound documentMemory_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace printer
