// What the report keeps instead of the records themselves: durations as a histogram, ids in a flat table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Durations in milliseconds, counted in buckets: 1 ms wide below 4096 ms, then 512 buckets to each
// doubling (8 ms wide from 4.096 s, 16 ms from 8.192 s, 32 ms from 16.4 s, ...), so that a value read
// back is within 0.2 % of the one counted. Buckets are made up to the largest duration seen only: a
// group of one-minute updates holds about 6,200 of them (25 KB).
class DurationHistogram {
public:
    static constexpr std::int64_t ExactBelow = 4096;
    static constexpr int PerDoubling = 512;

    void Add(std::int64_t ms);
    void Merge(const DurationHistogram &other);
    std::uint64_t Count() const { return count_; }
    // The duration below which the fraction q (0..1) of the counted ones lie, by the nearest rank: the
    // middle of the bucket that holds the ceil(q * count)-th smallest, but never below the smallest or
    // above the largest duration counted (so one alone is told exactly); 0 when nothing was counted.
    std::int64_t Quantile(double q) const;

    static std::size_t Bucket(std::int64_t ms);
    // The first value a bucket holds, and its width.
    static std::int64_t BucketStart(std::size_t bucket);
    static std::int64_t BucketWidth(std::size_t bucket);

private:
    std::vector<std::uint32_t> buckets_;
    std::uint64_t count_ = 0;
    std::int64_t least_ = 0, most_ = 0;
};

// The records' 128-bit ids, 16 bytes a slot in one open-addressing table (linear probing, at most
// three quarters full, so 21 to 43 bytes an id), instead of a node and a string per id.
class IdSet {
public:
    // False when the id was there already.
    bool Insert(std::uint64_t high, std::uint64_t low);
    std::size_t Size() const { return size_; }
    std::size_t Capacity() const { return slots_.size(); }

private:
    struct Slot {
        std::uint64_t high = 0, low = 0;
    };
    void Grow();
    bool Place(std::uint64_t high, std::uint64_t low);

    std::vector<Slot> slots_; // all zero: empty; the id that is all zero is kept aside
    std::size_t size_ = 0;
    bool zero_ = false;
};
