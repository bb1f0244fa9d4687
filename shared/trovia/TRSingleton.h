// Base of the desktop application's process-wide single objects. The one
// instance is made on first use by T::makeInstance() and never destroyed;
// a null result (a failed initialiser) leaves instance() null for good.
#pragma once

#include <memory>

template <class T>
class TRSingleton {
 public:
  static T *instance() {
    static T *const object = T::makeInstance().release();
    return object;
  }

  TRSingleton(const TRSingleton &) = delete;
  TRSingleton &operator=(const TRSingleton &) = delete;

 protected:
  TRSingleton() = default;
  ~TRSingleton() = default;
  // Subclasses with their own way of being made hide this.
  static std::unique_ptr<T> makeInstance() { return std::make_unique<T>(); }
};
