/*
 * Keeps one malloc'd block behind an atomic pointer and hands it back through the new-handler when
 * operator new fails. Installing records the size that a later refill reads, so refilling before
 * that returns false.
 */
#include "core/memory.hpp"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>

namespace tq {

namespace {

std::atomic<void*> g_reserve{nullptr};
std::atomic<size_t> g_size{0};

void OnAllocationFailure() {
  // The exchange gives the block to one caller, so threads failing together cannot free it twice.
  void* r = g_reserve.exchange(nullptr);
  if (r == nullptr) throw std::bad_alloc();
  std::free(r);
  // Unwinding already: let the allocation that needs the room retry.
  if (std::uncaught_exceptions() > 0) return;
  throw std::bad_alloc();
}

}  // namespace

void InstallAllocationReserve(size_t bytes) {
  static std::once_flag once;
  std::call_once(once, [bytes] {
    g_size = bytes;
    g_reserve = std::malloc(bytes);
    std::set_new_handler(OnAllocationFailure);
  });
}

bool RefillAllocationReserve() {
  if (g_reserve.load(std::memory_order_relaxed) != nullptr) return true;
  const size_t n = g_size.load();
  if (n == 0) return false;
  void* r = std::malloc(n);
  if (r == nullptr) return false;
  void* expected = nullptr;
  // If another thread refilled meanwhile, the spare block is freed and the reserve still counts as
  // held.
  if (!g_reserve.compare_exchange_strong(expected, r)) std::free(r);
  return true;
}

bool AllocationReserveHeld() { return g_reserve.load() != nullptr; }

}  // namespace tq
