// The set of registered allocation records, by address, kept with the system allocator so
// that a candidate pointer can be checked before any of its memory is read. Private to the
// tracked allocator; the caller serialises every call.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace fendralix::internal {

// A hash set of addresses: open addressing with linear probing and backward-shift deletion,
// at most half full. It holds the records that the bitmaps below cannot, which only happens
// when memory is short.
class AddressSet {
public:
    // Makes room for one more address; false when the table cannot grow.
    bool Reserve()
    {
        if ((count_ + 1) * 2 <= capacity_) {
            return true;
        }
        size_t capacity = capacity_ ? capacity_ * 2 : 64;
        auto *slots = static_cast<uintptr_t *>(calloc(capacity, sizeof(uintptr_t)));
        if (!slots) {
            return false;
        }
        uintptr_t *old = slots_;
        size_t oldCapacity = capacity_;
        slots_ = slots;
        capacity_ = capacity;
        for (size_t i = 0; i < oldCapacity; i++) {
            if (old[i]) {
                Place(old[i]);
            }
        }
        free(old);
        return true;
    }

    bool Empty() const { return count_ == 0; }

    // Only after Reserve.
    void Insert(uintptr_t key)
    {
        Place(key);
        count_++;
    }

    bool Contains(uintptr_t key) const { return Locate(key) != kAbsent; }

    void Remove(uintptr_t key)
    {
        size_t i = Locate(key);
        if (i == kAbsent) {
            return;
        }
        size_t mask = capacity_ - 1;
        // Pull later members of the cluster back so that no probe sequence is broken.
        for (size_t j = (i + 1) & mask; slots_[j]; j = (j + 1) & mask) {
            size_t home = Home(slots_[j]);
            bool movable = (j > i) ? (home <= i || home > j) : (home <= i && home > j);
            if (movable) {
                slots_[i] = slots_[j];
                i = j;
            }
        }
        slots_[i] = 0;
        count_--;
    }

    void Release()
    {
        free(slots_);
        slots_ = nullptr;
        capacity_ = count_ = 0;
    }

private:
    static constexpr size_t kAbsent = SIZE_MAX;

    size_t Home(uintptr_t key) const
    {
        return static_cast<size_t>(((key >> 4) * 0x9E3779B97F4A7C15ULL) >> 20) & (capacity_ - 1);
    }

    size_t Locate(uintptr_t key) const
    {
        if (!count_) {
            return kAbsent;
        }
        for (size_t i = Home(key);; i = (i + 1) & (capacity_ - 1)) {
            if (slots_[i] == key) {
                return i;
            }
            if (!slots_[i]) {
                return kAbsent;
            }
        }
    }

    void Place(uintptr_t key)
    {
        size_t i = Home(key);
        while (slots_[i]) {
            i = (i + 1) & (capacity_ - 1);
        }
        slots_[i] = key;
    }

    uintptr_t *slots_ = nullptr;
    size_t capacity_ = 0;
    size_t count_ = 0;
};

// One bit for every 16-byte unit of address space, set where a registered record starts.
// The bits come in bitmaps of one 1 GiB region of address space each, made when a record
// first lands in the region (calloc: the pages are zero, and only the pages touched take
// memory, one 4 KiB page for every 512 KiB of records). Records made one after another lie
// close together, so their bits share cache lines: a large registry costs a fraction of a
// bit per byte and no scattered probing.
class LiveRecords {
public:
    // Registers key, making its region's bitmap if needed; false when that cannot be made
    // and the spare room of ReserveSpare is used up.
    bool Insert(uintptr_t key)
    {
        if (RegionOf(key) == recentNumber_) {
            recentBits_[Word(key)] |= Bit(key);
            return true;
        }
        return InsertElsewhere(key);
    }

    // Makes sure the next Insert cannot fail, whatever region its key lies in.
    bool ReserveSpare() { return spare_.Reserve(); }

    bool Contains(uintptr_t key) const
    {
        const uint64_t *bits = RegionOf(key) == recentNumber_ ? recentBits_ : Bits(key);
        if (bits && (bits[Word(key)] & Bit(key))) {
            return true;
        }
        return !spare_.Empty() && spare_.Contains(key);
    }

    void Remove(uintptr_t key)
    {
        uint64_t *bits = RegionOf(key) == recentNumber_ ? recentBits_ : Bits(key);
        if (bits && (bits[Word(key)] & Bit(key))) {
            bits[Word(key)] &= ~Bit(key);
        } else if (!spare_.Empty()) {
            spare_.Remove(key);
        }
    }

    // Forgets every record and returns the bitmaps to the system.
    void Release()
    {
        for (size_t i = 0; i < capacity_; i++) {
            free(regions_[i].bits);
        }
        free(regions_);
        regions_ = nullptr;
        capacity_ = count_ = 0;
        recentNumber_ = kNoRegion;
        recentBits_ = nullptr;
        spare_.Release();
    }

private:
    static constexpr unsigned kUnitShift = 4;     // records are 16-byte aligned
    static constexpr unsigned kRegionShift = 30;  // 1 GiB of address space per bitmap
    static constexpr size_t kRegionWords = (size_t{1} << (kRegionShift - kUnitShift)) / 64;
    static constexpr uintptr_t kNoRegion = UINTPTR_MAX;

    struct Region {
        uintptr_t number;
        uint64_t *bits;  // null: free slot
    };

    static uintptr_t RegionOf(uintptr_t key) { return key >> kRegionShift; }
    static size_t Word(uintptr_t key)
    {
        return static_cast<size_t>((key >> kUnitShift) >> 6) & (kRegionWords - 1);
    }
    static uint64_t Bit(uintptr_t key) { return uint64_t{1} << ((key >> kUnitShift) & 63); }

    size_t Home(uintptr_t number) const
    {
        return static_cast<size_t>((number * 0x9E3779B97F4A7C15ULL) >> 32) & (capacity_ - 1);
    }

    // Insert for a key outside the region asked about last.
    [[gnu::noinline]] bool InsertElsewhere(uintptr_t key)
    {
        if (uint64_t *bits = Bits(key, true)) {
            bits[Word(key)] |= Bit(key);
            return true;
        }
        if (!spare_.Reserve()) {
            return false;
        }
        spare_.Insert(key);
        return true;
    }

    // The bitmap of key's region; made when create is set and it does not exist yet.
    [[gnu::noinline]] uint64_t *Bits(uintptr_t key, bool create = false) const
    {
        uintptr_t number = RegionOf(key);
        if (number == recentNumber_) {
            return recentBits_;
        }
        for (size_t i = capacity_ ? Home(number) : 0; capacity_ && regions_[i].bits;
             i = (i + 1) & (capacity_ - 1)) {
            if (regions_[i].number == number) {
                recentNumber_ = number;
                recentBits_ = regions_[i].bits;
                return recentBits_;
            }
        }
        return create ? const_cast<LiveRecords *>(this)->AddRegion(number) : nullptr;
    }

    uint64_t *AddRegion(uintptr_t number)
    {
        if ((count_ + 1) * 2 > capacity_ && !GrowTable()) {
            return nullptr;
        }
        auto *bits = static_cast<uint64_t *>(calloc(kRegionWords, sizeof(uint64_t)));
        if (!bits) {
            return nullptr;
        }
        Place({number, bits});
        count_++;
        recentNumber_ = number;
        recentBits_ = bits;
        return bits;
    }

    bool GrowTable()
    {
        size_t capacity = capacity_ ? capacity_ * 2 : 8;
        auto *regions = static_cast<Region *>(calloc(capacity, sizeof(Region)));
        if (!regions) {
            return false;
        }
        Region *old = regions_;
        size_t oldCapacity = capacity_;
        regions_ = regions;
        capacity_ = capacity;
        for (size_t i = 0; i < oldCapacity; i++) {
            if (old[i].bits) {
                Place(old[i]);
            }
        }
        free(old);
        return true;
    }

    void Place(Region region)
    {
        size_t i = Home(region.number);
        while (regions_[i].bits) {
            i = (i + 1) & (capacity_ - 1);
        }
        regions_[i] = region;
    }

    Region *regions_ = nullptr;
    size_t capacity_ = 0;
    size_t count_ = 0;
    // The region asked about last: nearly every call lands in the same one.
    mutable uintptr_t recentNumber_ = kNoRegion;
    mutable uint64_t *recentBits_ = nullptr;
    AddressSet spare_;
};

}  // namespace fendralix::internal
