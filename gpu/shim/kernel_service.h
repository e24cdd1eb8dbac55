#pragma once
// The kernel service thread "port:kernel_service": runs the I/O context on
// which the guest's kernel timers are scheduled, whenever a request says
// there is new work.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "common/types.h"

namespace Libraries::Kernel {

// Declared in creation order: the thread is destroyed (stopped and joined)
// first at process exit, the context after it.
extern boost::asio::io_context io_context;
extern std::mutex m_asio_req;
extern std::condition_variable_any cv_asio_req;
extern std::atomic<u32> asio_requests;
extern std::jthread service_thread;

// Starts the thread (once per process).
void StartKernelService();
// Called after scheduling work on io_context: the thread runs it.
void KernelSignalRequest();
void KernelServiceThread(std::stop_token stop);

} // namespace Libraries::Kernel
