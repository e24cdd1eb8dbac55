/*
 * Keeps full thread names beside the shortened ones the kernel holds. A thread naming itself
 * writes a thread-local string without a lock; a name given to another thread goes into a locked
 * registry keyed by its handle. GetCurrentThreadName tries the thread-local string, then the
 * registry, then the kernel. DescribeThread works by thread id instead and does not use these
 * names itself.
 */
#include "host/thread_name.h"

#include "host/thread_snapshot.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace Host {
namespace {

constexpr std::size_t kernel_name_max = 15;

thread_local std::string current_name;

// Names given to other threads. An entry is trusted only while the kernel
// still holds its truncated form, so a reused handle does not inherit it.
std::mutex registry_mutex;
// Allocated once and never destroyed, so threads still running during process exit can look names
// up.
std::unordered_map<pthread_t, std::string>& Registry() {
    static auto* registry = new std::unordered_map<pthread_t, std::string>();
    return *registry;
}

std::atomic<ThreadDescriber> describer{nullptr};

std::string KernelName(pthread_t thread) {
    char buffer[kernel_name_max + 1] = {};
    if (pthread_getname_np(thread, buffer, sizeof(buffer)) != 0) {
        return {};
    }
    return buffer;
}

} // namespace

std::string KernelThreadName(const char* name) {
    std::size_t length = std::strlen(name);
    if (length <= kernel_name_max) {
        return std::string(name, length);
    }
    // name[length] is the first byte dropped. If a two-byte character occupies bytes 14 and 15,
    // byte 15 is a continuation byte and the cut moves back to 14.
    length = kernel_name_max;
    // Do not split a multi-byte character.
    while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) {
        --length;
    }
    return std::string(name, length);
}

void SetCurrentThreadName(const char* name) {
    current_name = name;
    pthread_setname_np(pthread_self(), KernelThreadName(name).c_str());
}

void SetThreadName(pthread_t thread, const char* name) {
    if (pthread_equal(thread, pthread_self())) {
        SetCurrentThreadName(name);
        return;
    }
    pthread_setname_np(thread, KernelThreadName(name).c_str());
    std::scoped_lock lock{registry_mutex};
    Registry()[thread] = name;
}

std::string GetCurrentThreadName() {
    if (!current_name.empty()) {
        return current_name;
    }
    std::string kernel = KernelName(pthread_self());
    std::scoped_lock lock{registry_mutex};
    const auto it = Registry().find(pthread_self());
    // The kernel holds the short form, so the stored name is shortened the same way before
    // comparing.
    if (it != Registry().end() && KernelThreadName(it->second.c_str()) == kernel) {
        return it->second;
    }
    return kernel;
}

void SetThreadDescriber(ThreadDescriber d) {
    describer.store(d, std::memory_order_release);
}

bool DescribeThread(uint32_t tid, char* out, std::size_t size) {
    // Pairs with the release store in SetThreadDescriber, so whatever was written before
    // registering is visible to the describer.
    const ThreadDescriber d = describer.load(std::memory_order_acquire);
    if (d != nullptr && d(tid, out, size)) {
        return true;
    }
    return ThreadDescription(tid, out, size);
}

} // namespace Host
