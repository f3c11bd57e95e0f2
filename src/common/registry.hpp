#pragma once
// The registry of shared state by type: one handle per type, the same
// instance for every user.
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

#include "common/shared.hpp"

namespace tw {

class StateRegistry {
 public:
  // Registers a plain handle (a state with its own synchronisation).
  template <typename T>
  void manage_plain(std::shared_ptr<T> handle) {
    std::lock_guard l(m_);
    map_.emplace(std::type_index(typeid(T)), std::move(handle));
  }
  // Registers a state behind its own mutex.
  template <typename T>
  void manage(SharedPtr<T> handle) {
    manage_plain<Shared<T>>(std::move(handle));
  }

  template <typename T>
  std::shared_ptr<T> try_get_plain() const {
    std::lock_guard l(m_);
    auto it = map_.find(std::type_index(typeid(T)));
    if (it == map_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }
  // The plain handle of a type, made (default-constructed) on first use: for
  // a subsystem's own bookkeeping that start-up need not know about.
  template <typename T>
  std::shared_ptr<T> obtain_plain() {
    std::lock_guard l(m_);
    auto& slot = map_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return std::static_pointer_cast<T>(slot);
  }
  template <typename T>
  SharedPtr<T> try_get() const {
    return try_get_plain<Shared<T>>();
  }

 private:
  mutable std::mutex m_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> map_;
};

}  // namespace tw
