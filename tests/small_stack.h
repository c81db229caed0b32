#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <stdexcept>

namespace teststack {

// Runs `fn` to its end on a thread whose stack is `bytes` large. Code that recurses once per
// level of its input overflows such a stack on deeply nested input and crashes the test, where
// the default 8 MiB would hide it.
inline void RunWithStack(std::size_t bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) throw std::runtime_error("pthread_attr_init");
  pthread_attr_setstacksize(&attr, bytes);
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&fn));
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("pthread_create");
  pthread_join(thread, nullptr);
}

}  // namespace teststack
