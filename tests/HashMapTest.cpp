/*
 * Tests the string-keyed hash map, whose values are plain pointers, largely through the order in
 * which it hands entries back. A pass visits slots from first to last, so with a hash that returns
 * the key's own number a test can choose slots, provoke collisions and tell from the order whether
 * the table has 16 or 32 slots. The map keeps one cursor of its own, which a full pass rewinds and
 * an abandoned one leaves in place, so the next walk continues from there. Further tests cover
 * vacated slots, rebuilds under long churn and allocation failures.
 */
#include <Fendralix/Array.h>
#include <Fendralix/HashMap.h>
#include <Fendralix/Memory.h>
#include <gtest/gtest.h>

#include "internal/HashMapTesting.hpp"
#include "internal/MemoryTesting.hpp"
#include "support/Chaos.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using fendralix::internal::HashMapDefaultHash;
using fendralix::test::ExpectAllocationFailuresHandled;

namespace {

struct MapDeleter {
    void operator()(HashMap *map) const { HashMapFree(map); }
};
using MapPtr = std::unique_ptr<HashMap, MapDeleter>;

struct ArrayDeleter {
    void operator()(Array *array) const { ArrayFree(array); }
};
using ArrayPtr = std::unique_ptr<Array, ArrayDeleter>;

// Turns a number into a pointer value that the tests store and compare without dereferencing it. 0
// would be a null value, which the map does not store, so values count from 1.
void *P(uintptr_t value) { return reinterpret_cast<void *>(value); }

// Keys written as decimal numbers hash to their own value, so tests choose the slots.
uint64_t NumericHash(const char *key) { return strtoull(key, nullptr, 10); }

// Every key on one probe sequence.
uint64_t CollidingHash(const char *) { return 42; }

using Entries = std::vector<std::pair<std::string, uintptr_t>>;

// One full pass with the map's own cursor.
Entries Pass(HashMap *map)
{
    Entries entries;
    const char *key;
    void *value;
    // The call that finds no further entry returns 0 and rewinds the cursor, so the next pass
    // starts at the first slot again.
    while (HashMapIterate(map, &key, &value)) {
        entries.emplace_back(key, reinterpret_cast<uintptr_t>(value));
    }
    return entries;
}

// Returns the keys in slot order, which makes the table's layout visible. Since home slots depend
// on the capacity, the same keys can come out in a different order once the table has grown.
std::vector<std::string> KeyOrder(HashMap *map)
{
    std::vector<std::string> keys;
    for (const auto &entry : Pass(map)) {
        keys.push_back(entry.first);
    }
    return keys;
}

MapPtr NumericMap()
{
    MapPtr map(HashMapCreate());
    HashMapFunctionSet(map.get(), NumericHash);
    return map;
}

TEST(HashMapHash, DefaultIsTheSixtyFourBitFnvVariant)
{
    // h = (h ^ byte) * 0x01000193 over 64 bits, from 0x811C9DC5.
    auto reference = [](const std::string &key) {
        uint64_t h = 0x811C9DC5u;
        // Bytes are taken as unsigned: "\xff" must enter as 0xff and not as a sign-extended -1.
        for (unsigned char byte : key) {
            h = (h ^ byte) * 0x01000193u;
        }
        return h;
    };
    EXPECT_EQ(HashMapDefaultHash(""), 0x811C9DC5u);
    EXPECT_EQ(HashMapDefaultHash("a"), (uint64_t{0x811C9DC5} ^ 0x61) * 0x01000193);
    // Cut to 32 bits this would be 0xE40C292C, the value checked further down.
    EXPECT_EQ(HashMapDefaultHash("a"), 0x811D68E40C292Cu) << "the product is not cut to 32 bits";
    for (const char *key : {"foobar", "Content-Type", "\xff\x80", "a much longer key than most"}) {
        EXPECT_EQ(HashMapDefaultHash(key), reference(key)) << key;
        EXPECT_EQ(static_cast<uint32_t>(HashMapDefaultHash(key)),
                  static_cast<uint32_t>(reference(key)));
    }
    // The low 32 bits are the standard 32-bit FNV-1a.
    EXPECT_EQ(static_cast<uint32_t>(HashMapDefaultHash("a")), 0xE40C292Cu);
    // Carries in a product go only upwards, so the low 32 bits do not depend on the high ones and
    // equal a hash computed in 32 bits throughout.
    EXPECT_EQ(static_cast<uint32_t>(HashMapDefaultHash("foobar")), 0xBF9CF968u);
}

TEST(HashMapHash, DefaultHashDecidesTheSlotOrder)
{
    MapPtr map(HashMapCreate());
    std::vector<std::string> keys = {"", "a", "b", "host", "accept", "x-id", "etag", "z"};
    for (size_t i = 0; i < keys.size(); i++) {
        HashMapSet(map.get(), keys[i].c_str(), P(i + 1));
    }
    // Home slots hash mod 16: etag 0, x-id 3, "" 5, b 5 (so 6), accept 9, a 12, z 13, host 15.
    EXPECT_EQ(KeyOrder(map.get()),
              (std::vector<std::string>{"etag", "x-id", "", "b", "accept", "a", "z", "host"}));
    EXPECT_EQ(HashMapGet(map.get(), ""), P(1)) << "the empty key can be stored and found";
}

TEST(HashMap, SetGetReplaceDelete)
{
    MapPtr map(HashMapCreate());
    EXPECT_EQ(HashMapSet(map.get(), "k", P(1)), nullptr);
    EXPECT_EQ(HashMapSet(map.get(), "k", P(2)), P(1));
    EXPECT_EQ(HashMapGet(map.get(), "k"), P(2));
    EXPECT_EQ(Pass(map.get()), (Entries{{"k", 2}}));

    EXPECT_EQ(HashMapSet(map.get(), "k", nullptr), nullptr) << "a null value stores nothing";
    EXPECT_EQ(HashMapGet(map.get(), "k"), P(2));

    EXPECT_EQ(HashMapDelete(map.get(), "k"), P(2));
    EXPECT_EQ(HashMapGet(map.get(), "k"), nullptr);
    EXPECT_EQ(HashMapDelete(map.get(), "k"), nullptr);
    EXPECT_EQ(HashMapGet(map.get(), "missing"), nullptr);
    EXPECT_TRUE(Pass(map.get()).empty());
}

TEST(HashMap, KeepsItsOwnCopyOfTheKey)
{
    MapPtr map(HashMapCreate());
    std::string key = "name";
    HashMapSet(map.get(), key.c_str(), P(1));
    // If the map had kept the caller's pointer, its key would now read "game".
    key[0] = 'g';
    EXPECT_EQ(HashMapGet(map.get(), "name"), P(1));
    const char *stored;
    void *value;
    ASSERT_TRUE(HashMapIterate(map.get(), &stored, &value));
    EXPECT_NE(stored, key.c_str());
    EXPECT_NE(MemoryInfoGet(const_cast<char *>(stored)), nullptr) << "a tracked block";
    EXPECT_FALSE(HashMapIterate(map.get(), &stored, &value));
    // The block is recorded under the library's source file, not under the caller's.
    EXPECT_STREQ(MemoryInfoGetFile(MemoryInfoGet(map.get())), "src/HashMap.cpp");
}

TEST(HashMap, NullArgumentsDoNothing)
{
    MapPtr map(HashMapCreate());
    HashMapSet(map.get(), "k", P(1));
    // The outputs start with recognizable values, so a write by one of the refused calls shows in
    // the checks that follow them.
    const char *key = "untouched";
    void *value = P(7);
    size_t cursor = 0;
    EXPECT_EQ(HashMapSet(nullptr, "k", P(1)), nullptr);
    EXPECT_EQ(HashMapSet(map.get(), nullptr, P(1)), nullptr);
    EXPECT_EQ(HashMapGet(nullptr, "k"), nullptr);
    EXPECT_EQ(HashMapGet(map.get(), nullptr), nullptr);
    EXPECT_EQ(HashMapDelete(nullptr, "k"), nullptr);
    EXPECT_EQ(HashMapDelete(map.get(), nullptr), nullptr);
    EXPECT_EQ(HashMapIterate(nullptr, &key, &value), 0);
    EXPECT_EQ(HashMapIterate(map.get(), nullptr, &value), 0);
    EXPECT_EQ(HashMapIterate(map.get(), &key, nullptr), 0);
    EXPECT_EQ(HashMapIterateReentrant(nullptr, &key, &value, &cursor), 0);
    EXPECT_EQ(HashMapIterateReentrant(map.get(), &key, &value, nullptr), 0);
    EXPECT_STREQ(key, "untouched");
    EXPECT_EQ(value, P(7));
    EXPECT_EQ(HashMapKeys(nullptr), nullptr);
    EXPECT_EQ(HashMapValues(nullptr), nullptr);
    HashMapMaxLoadSet(nullptr, 0.5f);
    HashMapFunctionSet(nullptr, NumericHash);
    HashMapFunctionSet(map.get(), nullptr);
    EXPECT_EQ(HashMapGet(map.get(), "k"), P(1)) << "a null function leaves the hash alone";
    HashMapIterateFree(nullptr, nullptr);
    HashMapFree(nullptr);
    EXPECT_EQ(Pass(map.get()), (Entries{{"k", 1}}));
}

TEST(HashMap, CollidingHashesAreDistinctEntries)
{
    MapPtr map(HashMapCreate());
    HashMapFunctionSet(map.get(), CollidingHash);
    const char *keys[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta"};
    for (uintptr_t i = 0; i < 7; i++) {
        EXPECT_EQ(HashMapSet(map.get(), keys[i], P(i + 1)), nullptr) << keys[i];
    }
    for (uintptr_t i = 0; i < 7; i++) {
        EXPECT_EQ(HashMapGet(map.get(), keys[i]), P(i + 1)) << keys[i];
    }
    EXPECT_EQ(HashMapGet(map.get(), "theta"), nullptr);
    // All on one probe sequence from slot 42 mod 16 = 10, in insertion order: six fill
    // slots 10 to 15 and the seventh wraps to slot 0.
    EXPECT_EQ(KeyOrder(map.get()),
              (std::vector<std::string>{"eta", "alpha", "beta", "gamma", "delta", "epsilon",
                                        "zeta"}));
    EXPECT_EQ(HashMapSet(map.get(), "gamma", P(30)), P(3));
    EXPECT_EQ(HashMapDelete(map.get(), "beta"), P(2));
    // Deleting leaves a vacated mark in slot 11. An empty slot there would end the search for
    // "gamma", which sits in slot 12.
    EXPECT_EQ(HashMapGet(map.get(), "gamma"), P(30)) << "found past the vacated entry";
    EXPECT_EQ(HashMapGet(map.get(), "beta"), nullptr);
    EXPECT_EQ(HashMapSet(map.get(), "theta", P(8)), nullptr);
    EXPECT_EQ(KeyOrder(map.get()),
              (std::vector<std::string>{"eta", "alpha", "theta", "gamma", "delta", "epsilon",
                                        "zeta"}))
        << "the new key reuses the first vacated entry on its way";
}

TEST(HashMap, GrowsOnTheThirteenthInsertion)
{
    // Even keys k hash to k + 16: slot k in 16 slots, slot k + 16 in 32.
    auto keyOf = [](int k) { return std::to_string(k % 2 ? k : k + 16); };
    MapPtr map = NumericMap();
    std::vector<std::string> sixteen;
    for (int k = 0; k < 12; k++) {
        HashMapSet(map.get(), keyOf(k).c_str(), P(1));
        sixteen.push_back(keyOf(k));
    }
    EXPECT_EQ(KeyOrder(map.get()), sixteen) << "12 entries keep 16 slots";

    HashMapSet(map.get(), keyOf(12).c_str(), P(1));
    // In 32 slots the odd keys keep slots 1 to 11 and the even ones move to 16 to 28, so the odd
    // ones now come first.
    std::vector<std::string> thirtyTwo = {"1", "3", "5", "7", "9", "11",
                                          "16", "18", "20", "22", "24", "26", "28"};
    EXPECT_EQ(KeyOrder(map.get()), thirtyTwo) << "the 13th grows the table to 32 first";
    for (int k = 0; k <= 12; k++) {
        EXPECT_EQ(HashMapGet(map.get(), keyOf(k).c_str()), P(1)) << keyOf(k);
    }
}

TEST(HashMap, GrowthIsCheckedOnEveryCallAndCountsEveryEntryEverMade)
{
    auto keyOf = [](int k) { return std::to_string(k % 2 ? k : k + 16); };
    // Replacing a value once 12 entries exist grows the table too.
    MapPtr replaced = NumericMap();
    for (int k = 0; k < 12; k++) {
        HashMapSet(replaced.get(), keyOf(k).c_str(), P(1));
    }
    // The growth check does not wait to learn whether the key is new, so even this call, which
    // adds no entry, enlarges the table.
    EXPECT_EQ(HashMapSet(replaced.get(), "1", P(2)), P(1));
    EXPECT_EQ(KeyOrder(replaced.get()).front(), "1");
    EXPECT_EQ(KeyOrder(replaced.get())[6], "16") << "grown to 32 slots";

    // Deleted entries still count: 12 made and 5 of them deleted, the next new key grows
    // the table (fewer than half are vacated, so it doubles).
    MapPtr deleted = NumericMap();
    for (int k = 0; k < 12; k++) {
        HashMapSet(deleted.get(), keyOf(k).c_str(), P(1));
    }
    for (int k = 0; k < 5; k++) {
        HashMapDelete(deleted.get(), keyOf(k).c_str());
    }
    HashMapSet(deleted.get(), "1", P(1));
    // With 16 slots "22" would sit in slot 6, between "5" and "7"; here it follows the odd keys.
    EXPECT_EQ(KeyOrder(deleted.get()),
              (std::vector<std::string>{"1", "5", "7", "9", "11", "22", "24", "26"}))
        << "grown to 32 slots";

    // Reusing a vacated entry makes no new entry: 11 made, one deleted and reused, so the
    // 12th new key still fits and the 13th grows.
    MapPtr reused = NumericMap();
    for (int k = 0; k < 11; k++) {
        HashMapSet(reused.get(), keyOf(k).c_str(), P(1));
    }
    HashMapDelete(reused.get(), "16");         // slot 0
    HashMapSet(reused.get(), "32", P(1));      // home slot 0: reuses it
    HashMapSet(reused.get(), "11", P(1));      // the 12th entry made
    std::vector<std::string> order = KeyOrder(reused.get());
    EXPECT_EQ(order.front(), "32");
    EXPECT_EQ(order.size(), 12u);
    // Slot 11 is the last one used in 16 slots; in 32 slots "26" would come last, from slot 26.
    EXPECT_EQ(order.back(), "11") << "still 16 slots";
    HashMapSet(reused.get(), "13", P(1));
    order = KeyOrder(reused.get());
    EXPECT_EQ(order.front(), "32") << "32 mod 32 is slot 0";
    EXPECT_EQ(order[2], "3") << "grown to 32 slots: 18 has moved to slot 18";
}

TEST(HashMap, DeleteThenReuseKeepsOneEntryPerKey)
{
    MapPtr map = NumericMap();
    HashMapSet(map.get(), "5", P(1));     // A at slot 5
    HashMapSet(map.get(), "21", P(2));    // C at slot 6: 21 mod 16 = 5, taken
    EXPECT_EQ(HashMapDelete(map.get(), "5"), P(1));
    EXPECT_EQ(HashMapSet(map.get(), "37", P(3)), nullptr);   // B: passes A's old slot, reuses it
    EXPECT_EQ(HashMapSet(map.get(), "37", P(4)), P(3));      // and is found there again
    // The search has to go past slot 5, which "37" took over, and replace "21" in slot 6 instead
    // of adding it again.
    EXPECT_EQ(HashMapSet(map.get(), "21", P(5)), P(2));
    EXPECT_EQ(Pass(map.get()), (Entries{{"37", 4}, {"21", 5}}));

    // A deleted key comes back at the first vacated slot of its sequence.
    EXPECT_EQ(HashMapDelete(map.get(), "37"), P(4));
    EXPECT_EQ(HashMapDelete(map.get(), "21"), P(5));
    EXPECT_EQ(HashMapSet(map.get(), "21", P(6)), nullptr);
    // 53 = 3 * 16 + 5, so its home is slot 5 as well; "21" has just taken that, which leaves slot
    // 6.
    EXPECT_EQ(HashMapSet(map.get(), "53", P(7)), nullptr);
    EXPECT_EQ(Pass(map.get()), (Entries{{"21", 6}, {"53", 7}}));
}

TEST(HashMapIterate, PassesAreRepeatableAndResumeWhereAbandoned)
{
    MapPtr map = NumericMap();
    for (const char *key : {"3", "1", "7", "2"}) {
        HashMapSet(map.get(), key, P(1));
    }
    std::vector<std::string> first = KeyOrder(map.get());
    EXPECT_EQ(first, (std::vector<std::string>{"1", "2", "3", "7"}));
    EXPECT_EQ(KeyOrder(map.get()), first);

    const char *key;
    void *value;
    ASSERT_TRUE(HashMapIterate(map.get(), &key, &value));
    EXPECT_STREQ(key, "1");
    EXPECT_EQ(KeyOrder(map.get()), (std::vector<std::string>{"2", "3", "7"}))
        << "an abandoned pass leaves the cursor behind the entry it produced";
    EXPECT_EQ(KeyOrder(map.get()), first);

    ASSERT_TRUE(HashMapIterate(map.get(), &key, &value));
    // HashMapKeys runs on the map's own cursor, now behind "1", and so collects the other three
    // and rewinds.
    ArrayPtr keys(HashMapKeys(map.get()));
    ASSERT_EQ(ArraySize(keys.get()), 3u) << "HashMapKeys resumes there too";
    EXPECT_EQ(KeyOrder(map.get()), first);
}

TEST(HashMapIterate, DeletingTheEntryJustProducedIsAllowed)
{
    MapPtr map(HashMapCreate());
    std::map<std::string, uintptr_t> expected;
    for (uintptr_t i = 1; i <= 40; i++) {
        std::string key = "key" + std::to_string(i);
        HashMapSet(map.get(), key.c_str(), P(i));
        expected[key] = i;
    }
    const char *key;
    void *value;
    std::map<std::string, uintptr_t> seen;
    while (HashMapIterate(map.get(), &key, &value)) {
        seen[key] = reinterpret_cast<uintptr_t>(value);
        // The key pointer is the map's own copy and belongs to the entry about to go, so the
        // delete call gets a string that outlives it.
        std::string copy = key;
        if (reinterpret_cast<uintptr_t>(value) % 2) {
            EXPECT_EQ(HashMapDelete(map.get(), copy.c_str()), value);
        }
    }
    // Deleting during the pass must not hide a later entry: all 40 were produced, although the 20
    // odd ones are gone by now.
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(Pass(map.get()).size(), 20u);
}

TEST(HashMapIterate, ReentrantCursorsRunSideBySide)
{
    MapPtr map = NumericMap();
    for (const char *key : {"4", "9", "15"}) {
        HashMapSet(map.get(), key, P(1));
    }
    size_t outer = 0;
    const char *outerKey;
    void *outerValue;
    std::vector<std::string> pairs;
    while (HashMapIterateReentrant(map.get(), &outerKey, &outerValue, &outer)) {
        // Each cursor is a plain number owned by the caller, with 0 as the start, so the inner
        // pass does not move the outer one: 3 keys give 3 * 3 pairs.
        size_t inner = 0;
        const char *innerKey;
        void *innerValue;
        while (HashMapIterateReentrant(map.get(), &innerKey, &innerValue, &inner)) {
            pairs.push_back(std::string(outerKey) + "," + innerKey);
        }
        EXPECT_EQ(inner, 0u) << "a finished pass rewinds";
    }
    EXPECT_EQ(outer, 0u);
    EXPECT_EQ(pairs.size(), 9u);
    EXPECT_EQ(pairs.front(), "4,4");
    EXPECT_EQ(pairs.back(), "15,15");

    const char *key = "stale";
    void *value = P(3);
    // The table has 16 slots, so 16 is the first cursor beyond the end. Such a cursor gives null
    // outputs and is set back to 0.
    for (size_t cursor : {size_t{16}, size_t{17}, SIZE_MAX}) {
        size_t at = cursor;
        EXPECT_EQ(HashMapIterateReentrant(map.get(), &key, &value, &at), 0);
        EXPECT_EQ(at, 0u);
        EXPECT_EQ(key, nullptr);
        EXPECT_EQ(value, nullptr);
    }
    // The search goes on from slot 10 to the entry in slot 15 and leaves the cursor one behind it,
    // at 16.
    size_t last = 10;
    ASSERT_TRUE(HashMapIterateReentrant(map.get(), &key, &value, &last));
    EXPECT_STREQ(key, "15");
    EXPECT_EQ(last, 16u);
    HashMapDelete(map.get(), "15");
    last = 10;
    key = "kept";
    EXPECT_FALSE(HashMapIterateReentrant(map.get(), &key, &value, &last));
    EXPECT_STREQ(key, "kept") << "running off the end leaves the outputs";
    EXPECT_EQ(last, 0u);
}

TEST(HashMap, KeysAndValuesInSlotOrder)
{
    MapPtr map = NumericMap();
    for (uintptr_t k : {12, 3, 8}) {
        HashMapSet(map.get(), std::to_string(k).c_str(), P(k * 10));
    }
    ArrayPtr keys(HashMapKeys(map.get()));
    ArrayPtr values(HashMapValues(map.get()));
    ASSERT_EQ(ArraySize(keys.get()), 3u);
    EXPECT_STREQ(static_cast<char *>(ArrayGet(keys.get(), 0)), "3");
    EXPECT_STREQ(static_cast<char *>(ArrayGet(keys.get(), 1)), "8");
    EXPECT_STREQ(static_cast<char *>(ArrayGet(keys.get(), 2)), "12");
    EXPECT_EQ(ArrayGet(values.get(), 0), P(30));
    EXPECT_EQ(ArrayGet(values.get(), 2), P(120));
    const char *first;
    void *value;
    ASSERT_TRUE(HashMapIterate(map.get(), &first, &value));
    // Compares pointers, not text: the array refers to the map's key blocks, so its keys last only
    // as long as their entries.
    EXPECT_EQ(ArrayGet(keys.get(), 0), first) << "the map's own copies";
    // Runs the pass to its end so that the map's cursor is rewound.
    while (HashMapIterate(map.get(), &first, &value)) {
    }
    MapPtr empty(HashMapCreate());
    ArrayPtr none(HashMapKeys(empty.get()));
    // An empty map gives an empty array; null is left for a null map or a failed allocation.
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(ArraySize(none.get()), 0u);
}

TEST(HashMap, MaxLoadAcceptsOnlyZeroToOne)
{
    // Refused limits, 0 and NaN among them, leave the default, which lets 12 entries into 16
    // slots; accepted ones give 16 * 1.0 = 16 and 16 * 0.5 = 8.
    struct Case {
        float maxLoad;
        size_t fitsIn16;  // entries that still fit before the table grows
    } cases[] = {
        {1.5f, 12}, {0.0f, 12}, {-1.0f, 12}, {NAN, 12}, {INFINITY, 12}, {1.0f, 16}, {0.5f, 8},
    };
    for (const Case &c : cases) {
        MapPtr map = NumericMap();
        HashMapMaxLoadSet(map.get(), c.maxLoad);
        // Keys 16 + k: slot k with 16 slots, slot 16 + k with 32 (the last slot visited).
        for (size_t k = 0; k < c.fitsIn16; k++) {
            HashMapSet(map.get(), std::to_string(16 + k).c_str(), P(1));
        }
        HashMapSet(map.get(), "1", P(1));
        std::vector<std::string> order = KeyOrder(map.get());
        ASSERT_EQ(order.size(), c.fitsIn16 + 1) << c.maxLoad;
        // After growth "1" sits in slot 1, ahead of the keys from 16 up; without it "16" in slot 0
        // would come first.
        EXPECT_EQ(order.front(), "1") << c.maxLoad << ": grown before the extra key";
        if (c.fitsIn16 < 16) {
            MapPtr below = NumericMap();
            HashMapMaxLoadSet(below.get(), c.maxLoad);
            // One entry fewer: with 0.5 there are 7 keys in slots 0 to 6, and "1", finding slot 1
            // taken, ends up in slot 7 as the 8th entry.
            for (size_t k = 0; k + 1 < c.fitsIn16; k++) {
                HashMapSet(below.get(), std::to_string(16 + k).c_str(), P(1));
            }
            HashMapSet(below.get(), "1", P(1));
            EXPECT_EQ(KeyOrder(below.get()).front(), "16") << c.maxLoad << ": not grown yet";
        }
    }
}

TEST(HashMap, AFullTableThatCannotGrowStillAnswers)
{
    MapPtr map = NumericMap();
    // A limit of 1 lets all 16 slots fill up, which leaves no empty slot to end a search.
    HashMapMaxLoadSet(map.get(), 1.0f);
    for (int k = 0; k < 16; k++) {
        HashMapSet(map.get(), std::to_string(k).c_str(), P(1));
    }
    // Makes the next allocation fail. Set then returns null just as for a new key, so the lookup
    // further down is what shows that "99" was not stored.
    fendralix::internal::MemoryFailAfter(1);
    EXPECT_EQ(HashMapSet(map.get(), "99", P(2)), nullptr);
    EXPECT_TRUE(fendralix::internal::MemoryFailureDelivered());
    // 0 switches the injection off, so the later growth can succeed.
    fendralix::internal::MemoryFailAfter(0);
    EXPECT_EQ(HashMapGet(map.get(), "99"), nullptr) << "a lookup in a full table ends";
    EXPECT_EQ(HashMapDelete(map.get(), "99"), nullptr);
    EXPECT_EQ(HashMapGet(map.get(), "15"), P(1));
    EXPECT_EQ(Pass(map.get()).size(), 16u);
    EXPECT_EQ(HashMapSet(map.get(), "3", P(5)), P(1)) << "replacing works, and grows the table";
    EXPECT_EQ(HashMapSet(map.get(), "99", P(2)), nullptr);
    EXPECT_EQ(HashMapGet(map.get(), "99"), P(2));
}

TEST(HashMap, AKeyThatHashesToZeroIsAnOrdinaryKey)
{
    MapPtr map = NumericMap();
    EXPECT_EQ(HashMapSet(map.get(), "0", P(1)), nullptr);
    // "16" shares home slot 0 and moves on to slot 1. Hash 0 must not be mistaken for an empty
    // slot, or this key would overwrite "0".
    EXPECT_EQ(HashMapSet(map.get(), "16", P(2)), nullptr);
    EXPECT_EQ(HashMapGet(map.get(), "0"), P(1));
    EXPECT_EQ(Pass(map.get()), (Entries{{"0", 1}, {"16", 2}}));
    EXPECT_EQ(HashMapDelete(map.get(), "0"), P(1));
    EXPECT_EQ(HashMapGet(map.get(), "16"), P(2));
}

TEST(HashMap, IterateFreeReleasesTrackedKeyAndValue)
{
    size_t before = MemoryAllocated();
    // Either argument may be null on its own; the allocated total must come back to where it was.
    HashMapIterateFree(FX_ALLOC(5), FX_ALLOC(7));
    HashMapIterateFree(nullptr, FX_ALLOC(3));
    HashMapIterateFree(FX_ALLOC(3), nullptr);
    EXPECT_EQ(MemoryAllocated(), before);
}

TEST(HashMap, ManyKeysSurviveRepeatedGrowth)
{
    MapPtr map(HashMapCreate());
    constexpr uintptr_t kKeys = 20000;
    for (uintptr_t i = 1; i <= kKeys; i++) {
        ASSERT_EQ(HashMapSet(map.get(), ("k" + std::to_string(i)).c_str(), P(i)), nullptr);
    }
    for (uintptr_t i = 1; i <= kKeys; i += 2) {
        ASSERT_EQ(HashMapDelete(map.get(), ("k" + std::to_string(i)).c_str()), P(i));
    }
    for (uintptr_t i = 1; i <= kKeys; i++) {
        ASSERT_EQ(HashMapGet(map.get(), ("k" + std::to_string(i)).c_str()), i % 2 ? nullptr : P(i));
    }
    EXPECT_EQ(Pass(map.get()).size(), kKeys / 2);
}

// The table's capacity, read through the one place it shows: a cursor at or beyond the end
// clears the outputs, one inside it leaves them alone when no entry follows.
size_t Capacity(const HashMap *map)
{
    // Tries 16, 32, 64 and so on, which presumes a capacity that is a power of two and at least
    // 16. The cursor is a local one, so the map's own stays where it is.
    for (size_t capacity = 16;; capacity *= 2) {
        const char *key = "unchanged";
        void *value = P(1);
        size_t cursor = capacity;
        HashMapIterateReentrant(map, &key, &value, &cursor);
        // Inside the table key is either left as it was or set to a found entry, and neither is
        // null, so null marks the first size at which the cursor lies beyond the end.
        if (!key) {
            return capacity;
        }
    }
}

TEST(HashMapChurn, HalfVacatedTableIsRebuiltAtItsSize)
{
    // 12 made and deleted: the next new key finds a table of vacated entries and rebuilds it
    // at 16 slots instead of doubling.
    auto keyOf = [](int k) { return std::to_string(k % 2 ? k : k + 16); };
    MapPtr churned = NumericMap();
    for (int k = 0; k < 12; k++) {
        // Each key has its own home slot, so no later key reuses a vacated one and 12 vacated
        // entries build up.
        HashMapSet(churned.get(), keyOf(k).c_str(), P(1));
        HashMapDelete(churned.get(), keyOf(k).c_str());
    }
    HashMapSet(churned.get(), "16", P(1));
    HashMapSet(churned.get(), "1", P(1));
    EXPECT_EQ(KeyOrder(churned.get()), (std::vector<std::string>{"16", "1"}));
    EXPECT_EQ(Capacity(churned.get()), 16u);

    // The count started again from the live entries: 10 more new keys fit before growth.
    for (int k = 2; k < 12; k++) {
        // k + 96 has home slot k, as 96 is a multiple of 16: 98 goes to slot 2 and 107 to slot 11.
        // With "16" and "1" these make 12 entries.
        HashMapSet(churned.get(), std::to_string(k + 32 * 3).c_str(), P(1));
    }
    EXPECT_EQ(Capacity(churned.get()), 16u);
    HashMapSet(churned.get(), "500", P(1));
    EXPECT_EQ(Capacity(churned.get()), 32u) << "the 13th live entry doubles it";
}

TEST(HashMapChurn, CapacityStaysBoundedWhileKeysComeAndGo)
{
    constexpr size_t kLive = 1000;
    constexpr size_t kChurned = 1000000;
    MapPtr map(HashMapCreate());
    size_t before = MemoryAllocated();
    size_t largest = 0;
    for (size_t i = 0; i < kChurned; i++) {
        ASSERT_EQ(HashMapSet(map.get(), ("key-" + std::to_string(i)).c_str(), P(i + 1)), nullptr);
        // From here on each new key is matched by deleting the one added 1000 steps earlier, so
        // 1000 keys stay live while the number ever made runs to a million.
        if (i >= kLive) {
            std::string gone = "key-" + std::to_string(i - kLive);
            ASSERT_EQ(HashMapDelete(map.get(), gone.c_str()), P(i - kLive + 1)) << gone;
        }
        if (i % 10000 == 0) {
            largest = std::max(largest, Capacity(map.get()));
        }
    }
    largest = std::max(largest, Capacity(map.get()));
    // 1024 slots take 768 entries, too few for 1000, and 2048 take 1536. The bound leaves room for
    // one more doubling.
    EXPECT_LE(largest, 4096u) << "1,000 live keys need 2,048 slots; vacated ones trigger rebuilds";
    // A million key copies kept after deletion would take far more than this, so the bound also
    // shows that deleted keys are released.
    EXPECT_LT(MemoryAllocated() - before, size_t{200000});
    size_t live = 0;
    for (size_t i = kChurned - kLive; i < kChurned; i++) {
        EXPECT_EQ(HashMapGet(map.get(), ("key-" + std::to_string(i)).c_str()), P(i + 1));
    }
    const char *key;
    void *value;
    while (HashMapIterate(map.get(), &key, &value)) {
        live++;
    }
    EXPECT_EQ(live, kLive);
    EXPECT_EQ(HashMapGet(map.get(), "key-0"), nullptr);
}

TEST(HashMapChurn, AMapWithoutDeletionsDoublesAsBefore)
{
    MapPtr map(HashMapCreate());
    struct Step {
        size_t keys;
        size_t capacity;
    } steps[] = {{12, 16}, {13, 32}, {24, 32}, {25, 64}, {48, 64}, {49, 128}, {768, 1024},
                 {769, 2048}};
    size_t made = 0;
    for (const Step &step : steps) {
        // made runs on across the steps, so one map grows through all of them. The limit is three
        // quarters of the slots: 16 take 12, 64 take 48 and 1024 take 768.
        for (; made < step.keys; made++) {
            HashMapSet(map.get(), std::to_string(made).c_str(), P(1));
        }
        EXPECT_EQ(Capacity(map.get()), step.capacity) << step.keys << " keys";
    }
}

TEST(HashMapChaos, BuildersReportExhaustionAndLeakNothing)
{
    ExpectAllocationFailuresHandled([] {
        MapPtr map(HashMapCreate());
        if (!map) {
            return false;
        }
        // 30 keys take the table past 12 and 24 entries, so the failures also hit two growths.
        for (uintptr_t i = 1; i <= 30; i++) {
            std::string key = "key" + std::to_string(i);
            if (HashMapSet(map.get(), key.c_str(), P(i)) != nullptr) {
                ADD_FAILURE() << "a new key reported a previous value";
            }
            // Set returns null for a new key and for a failure alike, so it takes the lookup to
            // tell whether the key went in.
            if (HashMapGet(map.get(), key.c_str()) != P(i)) {
                return false;  // not stored for lack of memory; nothing else changed
            }
        }
        ArrayPtr keys(HashMapKeys(map.get()));
        ArrayPtr values(HashMapValues(map.get()));
        if (!keys || !values) {
            EXPECT_EQ(Pass(map.get()).size(), 30u) << "a failed collection rewinds the cursor";
            return false;
        }
        EXPECT_EQ(ArraySize(keys.get()), 30u);
        EXPECT_EQ(ArraySize(values.get()), 30u);
        return true;
    });
}

}  // namespace
