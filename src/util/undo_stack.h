// The undo steps of a set-up made of several steps: each step that succeeded
// leaves its undo here, and they run in the reverse order of the set-up,
// when the stack is unwound or goes out of scope. A set-up that fails half
// way thus takes back exactly what it had done.
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace corvel {

class UndoStack {
 public:
  UndoStack() = default;
  UndoStack(const UndoStack&) = delete;
  UndoStack& operator=(const UndoStack&) = delete;
  ~UndoStack() { unwind(); }

  void push(std::function<void()> undo) { undos_.push_back(std::move(undo)); }

  // Runs every undo, the last pushed first, and forgets them.
  void unwind() {
    while (!undos_.empty()) {
      auto undo = std::move(undos_.back());
      undos_.pop_back();
      if (undo) undo();
    }
  }

  std::size_t size() const { return undos_.size(); }

 private:
  std::vector<std::function<void()>> undos_;
};

}  // namespace corvel
