#pragma once
// A stack that any thread pushes onto and a taker empties all at once, without a lock: how work
// goes from the workers to a thread that runs below their priority, which must never hold a
// lock a worker could wait for.
//
//   HandoffStack<Task> stack;               // Task has a `Task* next` member
//   bool was_empty = stack.push(new Task);  // any thread
//   for (Task* t = stack.take_all(); t;) {  // the taker: oldest first
//     std::unique_ptr<Task> task(t);
//     t = t->next;
//     ...
//   }
//
// Nodes are allocated with `new`; what is taken belongs to the taker, and the stack deletes what
// is still on it when it goes. Every operation is sequentially consistent, so a pusher that then
// reads another flag and a taker that cleared that flag and then checks `empty()` cannot both
// miss each other.

#include <atomic>
#include <cstddef>
#include <memory>

namespace tarvo {

template <class Node>
class HandoffStack {
 public:
  HandoffStack() = default;
  ~HandoffStack() { delete_all(take_all()); }
  HandoffStack(const HandoffStack&) = delete;
  HandoffStack& operator=(const HandoffStack&) = delete;

  // Pushes `node`; true when the stack was empty before.
  bool push(Node* node) noexcept {
    Node* old = head_.load();
    do {
      node->next = old;
    } while (!head_.compare_exchange_weak(old, node));
    return old == nullptr;
  }

  // Takes every node, linked through `next` oldest first; null when there is none. With
  // `count`, sets it to the number of nodes taken.
  Node* take_all(std::size_t* count = nullptr) noexcept {
    Node* newest = head_.exchange(nullptr);
    Node* oldest = nullptr;
    std::size_t taken = 0;
    while (newest != nullptr) {
      Node* next = newest->next;
      newest->next = oldest;
      oldest = newest;
      newest = next;
      ++taken;
    }
    if (count != nullptr) *count = taken;
    return oldest;
  }

  [[nodiscard]] bool empty() const noexcept { return head_.load() == nullptr; }

  // Deletes a list that take_all returned.
  static void delete_all(Node* list) noexcept {
    while (list != nullptr) {
      std::unique_ptr<Node> node(list);
      list = list->next;
    }
  }

 private:
  std::atomic<Node*> head_{nullptr};  // newest first
};

}  // namespace tarvo
