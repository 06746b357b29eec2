#pragma once

// Results of asynchronous work, and the coroutine task type built on them.
//
// A task is a function returning Future<T> that uses co_await. It starts eagerly: the body
// runs inside the call up to its first wait on an unfinished Future. That wait appends a
// continuation; finishing a Future queues its continuations on the loop, never runs them. A
// wait yields the value (moved out of a temporary Future, copied from a named one) or raises
// the error in the waiting body with the wait as a raise point. The frame frees itself when
// the body ends; the result lives on in the Future's small shared state. Frames and shared
// states come from the thread's BlockPool: a request makes and drops several, and in steady
// state none of them is a heap allocation.

#include <concepts>
#include <coroutine>
#include <exception>
#include <memory>
#include <source_location>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/BlockPool.h"
#include "core/Dispatcher.h"
#include "core/Errors.h"

namespace dorvale {
namespace detail {

// The shared state of a Future, except its value.
class FutureCore {
 public:
  explicit FutureCore(const char* fromRoutine) : fromRoutine(fromRoutine) {}
  virtual ~FutureCore() = default;

  // The virtual destructor hands the size of the derived state to the sized delete.
  static void* operator new(std::size_t size) { return takeBlock(size); }
  static void operator delete(void* block, std::size_t size) noexcept {
    giveBackBlock(block, size);
  }

  // NOTE: a plain count, not std::shared_ptr's atomic one: a Future never leaves its thread.
  int refs = 1;
  bool finished = false;
  std::exception_ptr error;
  // The first continuation: a task that waits (the usual one, kept as its handle alone) or a
  // Callback, never both. Most Futures have one waiter, which then costs no vector.
  std::coroutine_handle<> firstWaiter;
  Callback firstCallback;
  std::vector<Callback> moreCallbacks;
  const char* fromRoutine;  // names the creator, for a debugger; no effect on behaviour
};

template <class T>
class FutureState final : public FutureCore {
 public:
  using FutureCore::FutureCore;
  T value{};
};

template <class T>
class Promise;

}  // namespace detail

template <class T = void>
class Future;

// A handle to the shared state; copies share it. Future<T> converts to Future<void>, the view
// of the same state without its value.
template <>
class Future<void> {
 public:
  using promise_type = detail::Promise<void>;

  Future() = default;
  Future(const Future& other) noexcept : m_core(other.m_core) {
    if (m_core != nullptr) {
      ++m_core->refs;
    }
  }
  Future(Future&& other) noexcept : m_core(std::exchange(other.m_core, nullptr)) {}
  Future& operator=(Future other) noexcept {
    std::swap(m_core, other.m_core);
    return *this;
  }
  ~Future() {
    if (m_core != nullptr && --m_core->refs == 0) {
      std::unique_ptr<detail::FutureCore> last(m_core);
    }
  }

  detail::FutureCore& core() const { return *m_core; }

 protected:
  explicit Future(detail::FutureCore* adopted) : m_core(adopted) {}

 private:
  template <class U>
  friend Future<U> newFuture(const char* fromRoutine);

  detail::FutureCore* m_core = nullptr;
};

template <class T>
class Future : public Future<void> {
 public:
  using promise_type = detail::Promise<T>;

  Future() = default;
  T& value() const { return static_cast<detail::FutureState<T>&>(core()).value; }

 private:
  explicit Future(detail::FutureCore* adopted) : Future<void>(adopted) {}
  template <class U>
  friend Future<U> newFuture(const char* fromRoutine);
};

// A Future whose value the caller owns before the operation starts and the operation fills in
// place; `clean` makes it unfinished again, so one holder serves many operations in turn.
template <class T>
class FutureVar : public Future<T> {
 public:
  FutureVar() = default;
  explicit FutureVar(Future<T> future) : Future<T>(std::move(future)) {}
};

template <class T>
Future<T> newFuture(const char* fromRoutine) {
  if constexpr (std::is_void_v<T>) {
    return Future<void>(std::make_unique<detail::FutureCore>(fromRoutine).release());
  } else {
    return Future<T>(std::make_unique<detail::FutureState<T>>(fromRoutine).release());
  }
}

template <class T>
FutureVar<T> newFutureVar(const char* fromRoutine) {
  return FutureVar<T>(newFuture<T>(fromRoutine));
}

inline bool finished(const Future<void>& f) {
  return f.core().finished;
}

inline bool failed(const Future<void>& f) {
  return f.core().error != nullptr;
}

// Appends `cb`, or queues it on the loop when `f` has finished already.
void addCallback(const Future<void>& f, Callback cb);

// Appends the resumption of `waiter`, as addCallback would.
void addWaiter(const Future<void>& f, std::coroutine_handle<> waiter);

// Replaces every continuation of `f` with `cb`.
void setCallback(const Future<void>& f, Callback cb);

// Marks `f` finished and queues its continuations in the order they were added. A FutureVar's
// value is in place already; a Future<T> completed this way keeps the value it holds.
void complete(const Future<void>& f);

template <class T, class V>
void complete(const Future<T>& f, V&& value) {
  f.value() = std::forward<V>(value);
  complete(static_cast<const Future<void>&>(f));
}

void fail(const Future<void>& f, std::exception_ptr error);

template <class E>
requires std::derived_from<E, std::exception>
void fail(const Future<void>& f, E error) {
  fail(f, std::make_exception_ptr(std::move(error)));
}

namespace detail {
// Raises the stored error of a finished Future again, with `where` as one more raise point.
void rethrowStoredError(const FutureCore& core, const std::source_location& where);

// The same, nothing without an error: inline, since every wait ends here and most find none.
inline void rethrowFailure(const FutureCore& core, const std::source_location& where) {
  if (core.error != nullptr) {
    rethrowStoredError(core, where);
  }
}
}  // namespace detail

// The value of a finished Future; its error raised again; ValueError while it is unfinished.
template <class T>
T read(const Future<T>& f, const std::source_location& where = std::source_location::current()) {
  if (!finished(f)) {
    raise(ValueError("Future still in progress."), where);
  }
  detail::rethrowFailure(f.core(), where);
  if constexpr (!std::is_void_v<T>) {
    return f.value();
  }
}

template <class T>
T& mget(const FutureVar<T>& fv) {
  return fv.value();
}

template <class T>
void clean(const FutureVar<T>& fv) {
  fv.core().finished = false;
  fv.core().error = nullptr;
}

// Makes a failure of `f` escape from the loop's drain, where nothing handles it, so that it
// ends the process with its report. Replaces every other continuation of `f`.
void asyncCheck(const Future<void>& f);

// A finished Future without value, shared by every caller on this thread: operations that
// succeed at once return it and allocate nothing.
Future<void> completedFuture();

// Completes once `milliseconds` have passed.
Future<void> sleepAsync(int milliseconds);

// Completes in the next turn of the loop (Dispatcher::callNextTurn), so that a task that
// waits on it lets the loop hand out other sockets' events first. No system call.
Future<void> yieldToLoop();

// Completes once every socket that the loop's next look at the kernel finds ready has had its
// turn (Dispatcher::callBehindReadiness): a task that could take turn after turn waits on it so
// as to take no more than its share of them.
Future<void> yieldToReadySockets();

namespace detail {

enum class Take : std::uint8_t { Copy, Move };

template <class T, Take take>
struct FutureAwaiter {
  Future<T> future;
  std::source_location where;

  bool await_ready() const noexcept { return future.core().finished; }
  void await_suspend(std::coroutine_handle<> body) { addWaiter(future, body); }
  T await_resume() {
    rethrowFailure(future.core(), where);
    if constexpr (std::is_void_v<T>) {
      return;
    } else if constexpr (take == Take::Move) {
      return std::move(future.value());
    } else {
      return future.value();
    }
  }
};

// What a task may wait on besides a Future: an operation that resumes the waiting frame itself
// (FileOpen, FileReadAndClose in FileOps.h).
template <class A>
concept Awaitable = requires(A awaitable, std::coroutine_handle<> body) {
  { awaitable.await_ready() } -> std::convertible_to<bool>;
  awaitable.await_suspend(body);
  awaitable.await_resume();
};

// Waits on `awaitable` where it lies (in the waiting frame, which outlives the wait), so
// that an operation the kernel is told the address of is never copied.
template <class A>
struct AwaitedInPlace {
  A* awaitable;

  bool await_ready() const { return awaitable->await_ready(); }
  decltype(auto) await_suspend(std::coroutine_handle<> body) {
    return awaitable->await_suspend(body);
  }
  decltype(auto) await_resume() { return awaitable->await_resume(); }
};

template <class T>
class PromiseBase {
 public:
  static void* operator new(std::size_t size) { return takeBlock(size); }
  static void operator delete(void* frame, std::size_t size) noexcept {
    giveBackBlock(frame, size);
  }

  Future<T> get_return_object() { return m_future; }
  std::suspend_never initial_suspend() noexcept { return {}; }
  std::suspend_never final_suspend() noexcept { return {}; }
  void unhandled_exception() { fail(m_future, std::current_exception()); }

  template <class U>
  FutureAwaiter<U, Take::Copy> await_transform(
      const Future<U>& f, std::source_location where = std::source_location::current()) {
    return {f, where};
  }
  template <class U>
  FutureAwaiter<U, Take::Move> await_transform(
      Future<U>&& f, std::source_location where = std::source_location::current()) {
    return {std::move(f), where};
  }
  template <Awaitable A>
  AwaitedInPlace<std::remove_reference_t<A>> await_transform(A&& awaitable) {
    return {&awaitable};
  }

 protected:
  Future<T> m_future = newFuture<T>("task");
};

template <class T>
class Promise final : public PromiseBase<T> {
 public:
  template <class V>
  void return_value(V&& value) {
    complete(this->m_future, std::forward<V>(value));
  }
};

template <>
class Promise<void> final : public PromiseBase<void> {
 public:
  void return_void() { complete(m_future); }
};

}  // namespace detail
}  // namespace dorvale
