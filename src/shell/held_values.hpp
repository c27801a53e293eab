#pragma once
/// The values the desktop shell holds for the program: one value of each type, looked up by type,
/// shared by reference counting with every command, task and handler that asks. Start-up registers
/// the update manager, the settings service, the shared state, the platform services and the
/// tray's state here; the command bodies and the front ends look them up.

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

namespace tarvix_uploader_lib::shell {

/// Thrown by HeldValues::state when no value of the asked type is held.
class MissingState : public std::logic_error {
public:
    explicit MissingState(const std::string& type_name)
        : std::logic_error("state not managed for type " + type_name), type_name_(type_name) {}
    /// The readable name of the type that was asked for.
    [[nodiscard]] const std::string& type_name() const { return type_name_; }

private:
    std::string type_name_;
};

/// The readable (demangled) name of a type, for messages.
[[nodiscard]] std::string type_display_name(const std::type_info& type);

/// A small registry keyed by type. Safe to use from any thread. Values are released in the reverse
/// order of their registration (by `clear` or when the registry goes away), so a value registered
/// later may rely on the ones registered before it while it is torn down.
class HeldValues {
public:
    HeldValues() = default;
    ~HeldValues() { clear(); }
    HeldValues(const HeldValues&) = delete;
    HeldValues& operator=(const HeldValues&) = delete;

    /// Holds `value` as the value of type T. When a T is already held, the held one stays and
    /// `value` is dropped; answers whether `value` was taken. A null pointer is never taken.
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        if (!value) return false;
        std::unique_lock lock(mutex_);
        for (const Entry& e : entries_) {
            if (e.type == std::type_index(typeid(T))) return false;
        }
        entries_.push_back(Entry{std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))});
        return true;
    }

    /// The held T, or null when none is held.
    template <class T>
    [[nodiscard]] std::shared_ptr<T> try_state() const {
        std::shared_lock lock(mutex_);
        for (const Entry& e : entries_) {
            if (e.type == std::type_index(typeid(T))) return std::static_pointer_cast<T>(e.value);
        }
        return nullptr;
    }

    /// The held T; throws MissingState naming the type when none is held. The reference stays
    /// valid until `clear` (the registry keeps its share).
    template <class T>
    [[nodiscard]] T& state() const {
        std::shared_ptr<T> held = try_state<T>();
        if (!held) throw MissingState(type_display_name(typeid(T)));
        return *held;
    }

    template <class T>
    [[nodiscard]] bool holds() const {
        return try_state<T>() != nullptr;
    }

    /// Releases every held value, the latest registered first. Values still shared elsewhere live
    /// on with their other holders.
    void clear();

private:
    struct Entry {
        std::type_index type;
        std::shared_ptr<void> value;
    };
    mutable std::shared_mutex mutex_;
    std::vector<Entry> entries_;
};

}  // namespace tarvix_uploader_lib::shell
