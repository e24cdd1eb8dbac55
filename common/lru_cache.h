#pragma once
// An intrusive least-recently-used list. The item carries its own links:
// T* lru_prev, T* lru_next, u64 lru_tick and bool in_lru. The head is the
// least recently used item.
#include "common/types.h"

namespace Common {

template <typename T>
class LRUCache {
public:
    T* Head() const { return head; }
    T* Tail() const { return tail; }

    // Appends item at the tail with the given tick.
    void Push(T* item, u64 tick) {
        item->lru_tick = tick;
        item->lru_prev = tail;
        item->lru_next = nullptr;
        if (tail) {
            tail->lru_next = item;
        } else {
            head = item;
        }
        tail = item;
        item->in_lru = true;
    }

    // Unlinks item when it is in the list.
    void Remove(T* item) {
        if (!item->in_lru) {
            return;
        }
        (item->lru_prev ? item->lru_prev->lru_next : head) = item->lru_next;
        (item->lru_next ? item->lru_next->lru_prev : tail) = item->lru_prev;
        item->lru_prev = nullptr;
        item->lru_next = nullptr;
        item->in_lru = false;
    }

    // Moves item to the tail with a new tick.
    void Touch(T* item, u64 tick) {
        if (item->in_lru && item == tail) {
            item->lru_tick = tick;
            return;
        }
        Remove(item);
        Push(item, tick);
    }

    // Visits items from the head while their tick is below `tick`. The
    // successor is read before the call, so the callback may unlink or
    // move the item it is given.
    template <typename Func>
    void ForEachItemBelow(u64 tick, Func&& func) {
        for (T* item = head; item && item->lru_tick < tick;) {
            T* next = item->lru_next;
            func(item);
            item = next;
        }
    }

private:
    T* head = nullptr;
    T* tail = nullptr;
};

} // namespace Common
