#pragma once
#include <memory>
#include <mutex>

namespace Common {

// One lazily created, process-lifetime object per T.
template <typename T>
class Singleton {
public:
    static T* Instance() {
        static std::once_flag once;
        std::call_once(once, [] { owner.reset(new T()); });
        return owner.get();
    }

private:
    static inline std::unique_ptr<T> owner;
};

} // namespace Common
