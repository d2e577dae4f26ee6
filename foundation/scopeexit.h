// The generic scope-exit guard: runs an action when the scope is left, by any
// way out, unless released first.
#pragma once

#include <exception>
#include <type_traits>
#include <utility>

// Runs Action when the guard is destroyed. A failing action is dropped: the
// guard runs in destructors, which never throw, and on paths that may already
// be failing.
template <class Action>
class TScopeExit {
public:
    explicit TScopeExit(Action action) noexcept(std::is_nothrow_move_constructible_v<Action>)
        : action_(std::move(action)) {}
    ~TScopeExit() {
        if (!active_) return;
        try {
            action_();
        } catch (...) {}  // dropped: see the class comment
    }
    TScopeExit(const TScopeExit&) = delete;
    TScopeExit& operator=(const TScopeExit&) = delete;
    TScopeExit(TScopeExit&&) = delete;
    TScopeExit& operator=(TScopeExit&&) = delete;

    // The action will not run.
    void Release() noexcept { active_ = false; }

private:
    Action action_;
    bool active_ = true;
};

template <class Action>
TScopeExit(Action) -> TScopeExit<Action>;

// Sets a variable for the length of a scope and gives it back its former
// value at the end.
template <class T>
class TRestoreOnExit {
public:
    TRestoreOnExit(T& variable, T value) : variable_(variable), saved_(std::exchange(variable, std::move(value))) {}
    ~TRestoreOnExit() { variable_ = std::move(saved_); }
    TRestoreOnExit(const TRestoreOnExit&) = delete;
    TRestoreOnExit& operator=(const TRestoreOnExit&) = delete;

private:
    T& variable_;
    T saved_;
};
