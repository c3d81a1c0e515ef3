/*
 * Checks the fixed-capacity pointer queue through its public functions: refused capacities, full
 * and empty states, wrap-around, order and null arguments. Queues that tests create are held in a
 * QueuePtr, which frees them even when an ASSERT leaves the test early. Items are addresses inside
 * one array, so results are compared by identity. The last test runs the queue beside a std::deque
 * and compares the two after each step.
 */
#include <Fendralix/Memory.h>
#include <Fendralix/Queue.h>
#include <gtest/gtest.h>

#include "support/Chaos.hpp"

#include <cstdint>
#include <deque>
#include <memory>
#include <random>

namespace {

struct QueueDeleter {
    // unique_ptr skips its deleter for a null pointer, so a failed QueueCreate does not reach this
    // call.
    void operator()(Queue *queue) const { QueueFree(queue); }
};
using QueuePtr = std::unique_ptr<Queue, QueueDeleter>;

// Distinct non-null items without allocating.
char items[16];
// Valid for indexes 0 to 15; the tests use only the address, not the character stored there.
void *Item(int index) { return &items[index]; }

TEST(QueueCreate, RefusesZeroAndOverflowingCapacities)
{
    // With 8-byte pointers the middle value is 2^61, whose size in bytes would wrap to 0, so the
    // check has to come before the multiplication or detect its overflow.
    for (size_t capacity : {size_t{0}, SIZE_MAX / sizeof(void *) + 1, SIZE_MAX}) {
        EXPECT_EQ(QueueCreate(capacity), nullptr) << capacity;
    }
}

TEST(QueueCreate, StartsEmptyAndSurvivesAllocationFailures)
{
    fendralix::test::ExpectAllocationFailuresHandled([] {
        QueuePtr queue(QueueCreate(4));
        // False reports that the allocation failed. The checks below need a real queue, since
        // QueueEmpty gives false for null.
        if (!queue) {
            return false;
        }
        EXPECT_TRUE(QueueEmpty(queue.get()));
        EXPECT_FALSE(QueueFull(queue.get()));
        EXPECT_EQ(QueuePeek(queue.get()), nullptr);
        EXPECT_EQ(QueuePop(queue.get()), nullptr);
        return true;
    });
}

TEST(Queue, CapacityOneHoldsOneItem)
{
    QueuePtr queue(QueueCreate(1));
    ASSERT_TRUE(queue);
    EXPECT_TRUE(QueuePush(queue.get(), Item(0)));
    EXPECT_TRUE(QueueFull(queue.get()));
    EXPECT_FALSE(QueueEmpty(queue.get()));
    // The refused push must leave Item(0) in place, which the next pop confirms.
    EXPECT_FALSE(QueuePush(queue.get(), Item(1)));
    EXPECT_EQ(QueuePop(queue.get()), Item(0));
    EXPECT_TRUE(QueueEmpty(queue.get()));
    EXPECT_FALSE(QueueFull(queue.get()));
}

TEST(Queue, WrapsAroundAtCapacityThree)
{
    QueuePtr queue(QueueCreate(3));
    ASSERT_TRUE(queue);
    for (int index : {0, 1, 2}) {
        EXPECT_TRUE(QueuePush(queue.get(), Item(index)));
    }
    EXPECT_TRUE(QueueFull(queue.get()));
    EXPECT_FALSE(QueuePush(queue.get(), Item(9)));
    EXPECT_EQ(QueuePop(queue.get()), Item(0));
    EXPECT_FALSE(QueueFull(queue.get()));
    EXPECT_TRUE(QueuePush(queue.get(), Item(3)));  // into slot 0
    EXPECT_TRUE(QueueFull(queue.get()));
    // After the wrap the newest item lies in front of the older ones in memory, yet the order must
    // still be 1, 2, 3. Each peek must show the item that the following pop takes.
    for (int index : {1, 2, 3}) {
        EXPECT_EQ(QueuePeek(queue.get()), Item(index));
        EXPECT_EQ(QueuePop(queue.get()), Item(index));
    }
    EXPECT_EQ(QueuePop(queue.get()), nullptr);
    EXPECT_TRUE(QueueEmpty(queue.get()));
}

// QueuePop and QueuePeek return null for an empty queue, so a stored null could not be told apart
// from having no item.
TEST(Queue, NullItemIsRefusedAndChangesNothing)
{
    QueuePtr queue(QueueCreate(2));
    ASSERT_TRUE(queue);
    EXPECT_FALSE(QueuePush(queue.get(), nullptr));
    EXPECT_TRUE(QueueEmpty(queue.get()));
    ASSERT_TRUE(QueuePush(queue.get(), Item(0)));
    EXPECT_FALSE(QueuePush(queue.get(), nullptr));
    EXPECT_FALSE(QueueFull(queue.get()));
    EXPECT_EQ(QueuePop(queue.get()), Item(0));
    EXPECT_TRUE(QueueEmpty(queue.get()));
}

TEST(Queue, NullQueueGivesFailureResults)
{
    EXPECT_FALSE(QueuePush(nullptr, Item(0)));
    EXPECT_EQ(QueuePop(nullptr), nullptr);
    EXPECT_EQ(QueuePeek(nullptr), nullptr);
    // A null queue counts as neither full nor empty.
    EXPECT_FALSE(QueueFull(nullptr));
    EXPECT_FALSE(QueueEmpty(nullptr));
    QueueFree(nullptr);
}

// Random pushes and pops against a model, so every slot is the front and the rear many
// times and the ring passes its end in every state of fill.
TEST(Queue, KeepsFirstInFirstOutOrderAgainstAModel)
{
    // The fixed seed makes a failure repeatable, and the generator runs on from one capacity to
    // the next, so each gets a different part of the sequence.
    std::mt19937 random(7);
    for (size_t capacity : {1u, 2u, 3u, 5u, 8u}) {
        QueuePtr queue(QueueCreate(capacity));
        ASSERT_TRUE(queue);
        std::deque<void *> model;
        for (int step = 0; step < 2000; step++) {
            if (random() % 2) {
                void *item = Item(step % 16);
                // The expected result depends on the model's size before the push, so the model
                // grows only afterwards. At capacity 3 with three items held, the push must return
                // 0 and both sides stay as they are.
                EXPECT_EQ(QueuePush(queue.get(), item), model.size() < capacity ? 1 : 0);
                if (model.size() < capacity) {
                    model.push_back(item);
                }
            } else {
                void *expected = model.empty() ? nullptr : model.front();
                EXPECT_EQ(QueuePop(queue.get()), expected);
                if (!model.empty()) {
                    model.pop_front();
                }
            }
            // ASSERT ends the test at the first difference, because later steps would compare a
            // queue and a model that no longer match.
            ASSERT_EQ(QueueEmpty(queue.get()), model.empty() ? 1 : 0) << capacity << " " << step;
            ASSERT_EQ(QueueFull(queue.get()), model.size() == capacity ? 1 : 0)
                << capacity << " " << step;
            ASSERT_EQ(QueuePeek(queue.get()), model.empty() ? nullptr : model.front());
        }
    }
}

}  // namespace
