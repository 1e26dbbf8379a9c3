// A program that installs the crash hook and then dies of a fatal signal,
// in plain code ("plain"), by running out of stack ("stack-overflow") or
// inside an allocation whose lock it still holds ("in-allocator"), as a heap found corrupt aborts inside malloc. The
// allocator here wraps the C library's: once the crash is under way, any
// allocation would wait for that lock for ever, so it ends the program with
// kAllocatedWhileLocked instead.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "main/crash_log.h"

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);
}

namespace {

constexpr int kAllocatedWhileLocked = 97;

std::atomic<bool> g_lock{false};
std::atomic<bool> g_crash_in_next{false};
std::atomic<bool> g_crashing{false};

void say(std::string_view text) { [[maybe_unused]] auto n = ::write(2, text.data(), text.size()); }

void lock() {
  while (g_lock.exchange(true, std::memory_order_acquire)) {
    if (g_crashing.load()) {
      say("crash_probe: allocation while the allocator's lock is held\n");
      ::_exit(kAllocatedWhileLocked);
    }
  }
  if (g_crash_in_next.exchange(false)) {
    g_crashing = true;
    ::raise(SIGSEGV);
  }
}

void unlock() { g_lock.store(false, std::memory_order_release); }

// Each call keeps a page of its own alive, so the stack runs out quickly;
// the limit only keeps the compiler from calling the recursion endless.
int deeper(int depth, int limit) {
  volatile char page[4096];
  page[0] = static_cast<char>(depth);
  return depth < limit ? deeper(depth + 1, limit) + page[0] : page[0];
}

}  // namespace

extern "C" void* malloc(std::size_t n) {
  lock();
  void* p = __libc_malloc(n);
  unlock();
  return p;
}

extern "C" void* calloc(std::size_t n, std::size_t size) {
  lock();
  void* p = __libc_calloc(n, size);
  unlock();
  return p;
}

extern "C" void* realloc(void* old, std::size_t n) {
  lock();
  void* p = __libc_realloc(old, n);
  unlock();
  return p;
}

extern "C" void free(void* p) {
  lock();
  __libc_free(p);
  unlock();
}

int main(int argc, char** argv) {
  zorvela::shell::install_crash_hook();
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "plain") {
    ::raise(SIGSEGV);
  } else if (mode == "stack-overflow") {
    return deeper(0, 1 << 30);
  } else if (mode == "in-allocator") {
    g_crash_in_next = true;
    void* volatile p = malloc(64);
    free(p);
  } else {
    say("usage: crash_probe plain|stack-overflow|in-allocator\n");
    return 2;
  }
  return 0;
}
