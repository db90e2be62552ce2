#pragma once

// A stand-in's calls: the one lock they are made under, the faults planned for
// them (fault_plan.h) and the record of what was called (bounded_log.h). A
// call begins by taking the lock and asking the plan; whatever else the
// stand-in keeps is guarded by the same lock, through the call or lock().

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/sim/bounded_log.h"
#include "platform/sim/fault_plan.h"

namespace platform::standin {

template <PlannedFault Fault, class Entry>
class CallJournal {
public:
    // A call under way: the journal's lock is held until it ends.
    class Call {
    public:
        // The fault planned for this call, if any, as the plan holds it now
        // (a call that waits sees a fault planned meanwhile).
        [[nodiscard]] std::optional<Fault> fault() const { return journal_->plan_.find(name_, occurrence_); }
        // Adds the call's entry to the record.
        void record(Entry entry) { journal_->record_.push(std::move(entry)); }
        // The entry recorded last, to complete it once the call's outcome is known.
        [[nodiscard]] Entry& recorded() { return journal_->record_.back(); }
        // For waiting on a condition under the journal's lock.
        [[nodiscard]] std::unique_lock<std::mutex>& lock() { return lock_; }

    private:
        friend class CallJournal;
        Call(CallJournal& journal, std::string_view name)
            : lock_(journal.mu_), journal_(&journal), name_(name), occurrence_(journal.plan_.count(name)) {}

        std::unique_lock<std::mutex> lock_;
        CallJournal* journal_;
        std::string name_;
        int occurrence_;
    };

    // Takes the lock and counts one more call of that name.
    [[nodiscard]] Call begin(std::string_view name) { return Call(*this, name); }

    // The lock alone, for what the stand-in keeps beside the journal.
    [[nodiscard]] std::unique_lock<std::mutex> lock() const { return std::unique_lock(mu_); }

    void plan(Fault fault) {
        const std::lock_guard hold(mu_);
        plan_.add(std::move(fault));
    }

    // Records an entry that belongs to no call (a release, a message posted).
    void record(Entry entry) {
        const std::lock_guard hold(mu_);
        record_.push(std::move(entry));
    }

    // The record in order, the most recent kLogCapacity entries.
    [[nodiscard]] std::vector<Entry> entries() const {
        const std::lock_guard hold(mu_);
        return record_.entries();
    }

    void clear() {
        const std::lock_guard hold(mu_);
        record_.clear();
    }

private:
    mutable std::mutex mu_;
    FaultPlan<Fault> plan_;
    BoundedLog<Entry> record_;
};

}  // namespace platform::standin
