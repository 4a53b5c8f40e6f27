/*
 * Counts durations in buckets that widen as the values grow, and keeps a set of 128-bit ids that
 * tells a new id from one already held. Bucket, BucketStart and BucketWidth share one numbering,
 * which Add writes by and Quantile reads back, so they must change together. Insert makes room
 * through Grow before Place probes for a slot.
 */
#include "Tallies.h"

#include <algorithm>
#include <bit>
#include <cmath>

std::size_t DurationHistogram::Bucket(std::int64_t ms) {
    if (ms < ExactBelow)
        return static_cast<std::size_t>(std::max<std::int64_t>(ms, 0));
    const auto value = static_cast<std::uint64_t>(ms);
    const int doubling = std::bit_width(value) - 1; // 12 for 4096..8191
    // The shift leaves the top ten bits, 512 to 1023, and the subtraction drops the leading one:
    // for 5000 ms, 5000 >> 3 is 625, so within is 113 and the bucket 4209.
    const auto within = (value >> (doubling - 9)) - PerDoubling;
    return static_cast<std::size_t>(ExactBelow + (doubling - 12) * PerDoubling + within);
}

std::int64_t DurationHistogram::BucketStart(std::size_t bucket) {
    if (bucket < static_cast<std::size_t>(ExactBelow))
        return static_cast<std::int64_t>(bucket);
    // Undoes Bucket: 4209 gives past 113, doubling 12, and (512 + 113) << 3 = 5000.
    const std::size_t past = bucket - ExactBelow;
    const int doubling = 12 + static_cast<int>(past / PerDoubling);
    // In 64 bits: a size_t of 32 would lose durations of 50 days and more.
    return static_cast<std::int64_t>(std::uint64_t(PerDoubling + past % PerDoubling) << (doubling - 9));
}

std::int64_t DurationHistogram::BucketWidth(std::size_t bucket) {
    if (bucket < static_cast<std::size_t>(ExactBelow))
        return 1;
    return std::int64_t(1) << (3 + (bucket - ExactBelow) / PerDoubling);
}

void DurationHistogram::Add(std::int64_t ms) {
    const std::size_t b = Bucket(ms);
    if (b >= buckets_.size())
        buckets_.resize(b + 1);
    ++buckets_[b];
    // A zero count_ means least_ and most_ hold nothing yet, so it is raised only after both are
    // set.
    least_ = count_ ? std::min(least_, ms) : ms;
    most_ = count_ ? std::max(most_, ms) : ms;
    ++count_;
}

void DurationHistogram::Merge(const DurationHistogram &other) {
    if (other.buckets_.size() > buckets_.size())
        buckets_.resize(other.buckets_.size());
    for (std::size_t b = 0; b < other.buckets_.size(); ++b)
        buckets_[b] += other.buckets_[b];
    if (other.count_) {
        least_ = count_ ? std::min(least_, other.least_) : other.least_;
        most_ = count_ ? std::max(most_, other.most_) : other.most_;
    }
    count_ += other.count_;
}

std::int64_t DurationHistogram::Quantile(double q) const {
    if (count_ == 0)
        return 0;
    // At least 1: with q = 0 a rank of 0 would stop at the first bucket, even an empty one.
    const auto rank = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::ceil(q * double(count_))));
    std::uint64_t below = 0;
    for (std::size_t b = 0; b < buckets_.size(); ++b) {
        below += buckets_[b];
        if (below >= rank)
            return std::clamp(BucketStart(b) + (BucketWidth(b) - 1) / 2, least_, most_);
    }
    return most_;
}

namespace {
// The ids are random, but a file may hold any: mixed, so that similar ids do not crowd one run of slots.
std::size_t Mix(std::uint64_t high, std::uint64_t low) {
    std::uint64_t x = high ^ (low * 0x9E3779B97F4A7C15ull);
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    return static_cast<std::size_t>(x);
}
} // namespace

bool IdSet::Place(std::uint64_t high, std::uint64_t low) {
    // Masking wraps the index only while the slot count is a power of two, and the loop ends for a
    // new id only because some slot is empty.
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = Mix(high, low) & mask;; i = (i + 1) & mask) {
        Slot &slot = slots_[i];
        if (slot.high == high && slot.low == low)
            return false;
        if (slot.high == 0 && slot.low == 0) {
            slot.high = high;
            slot.low = low;
            return true;
        }
    }
}

void IdSet::Grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{});
    for (const Slot &slot : old)
        if (slot.high != 0 || slot.low != 0)
            Place(slot.high, slot.low);
}

bool IdSet::Insert(std::uint64_t high, std::uint64_t low) {
    if (high == 0 && low == 0) {
        if (zero_)
            return false;
        zero_ = true;
        ++size_;
        return true;
    }
    // Tested before the lookup, so even a duplicate may grow the table; 1024 slots take 768 ids.
    if ((size_ + 1) * 4 > slots_.size() * 3)
        Grow();
    if (!Place(high, low))
        return false;
    ++size_;
    return true;
}
