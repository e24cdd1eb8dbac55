/*
 * Stores a callable behind a virtual call, so that one which cannot be copied, such as a lambda
 * owning a unique_ptr, can be kept and handed on by moving.
 */
#pragma once
// A move-only callable.
#include <memory>
#include <type_traits>
#include <utility>

namespace Common {

template <typename R, typename... Args>
class UniqueFunction {
    class CallableBase {
    public:
        virtual ~CallableBase() = default;
        virtual R operator()(Args...) = 0;
    };

    template <typename F>
    class Callable final : public CallableBase {
    public:
        template <typename G>
        explicit Callable(G&& g) : function(std::forward<G>(g)) {}
        R operator()(Args... args) override { return function(std::forward<Args>(args)...); }

    private:
        F function;
    };

public:
    UniqueFunction() = default;

    // Without this condition a non-const UniqueFunction lvalue would pick this template over the
    // deleted copy constructor.
    template <typename F,
              typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, UniqueFunction>>>
    UniqueFunction(F&& f)
        : callable{std::make_unique<Callable<std::decay_t<F>>>(std::forward<F>(f))} {}

    UniqueFunction(UniqueFunction&&) noexcept = default;
    UniqueFunction& operator=(UniqueFunction&&) noexcept = default;
    UniqueFunction(const UniqueFunction&) = delete;
    UniqueFunction& operator=(const UniqueFunction&) = delete;

    // Needs a stored callable: the pointer is null after default construction or a move from this
    // object. The const covers only the pointer, so a call may change the callable's own state.
    R operator()(Args... args) const { return (*callable)(std::forward<Args>(args)...); }

    explicit operator bool() const noexcept { return static_cast<bool>(callable); }

private:
    std::unique_ptr<CallableBase> callable;
};

} // namespace Common
