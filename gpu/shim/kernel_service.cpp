#include "gpu/shim/kernel_service.h"

#include "host/thread_name.h"

namespace Libraries::Kernel {

boost::asio::io_context io_context;
std::mutex m_asio_req;
std::condition_variable_any cv_asio_req;
std::atomic<u32> asio_requests{0};
std::jthread service_thread;

void StartKernelService() {
    service_thread = std::jthread{KernelServiceThread};
}

void KernelSignalRequest() {
    std::scoped_lock lock{m_asio_req};
    asio_requests.fetch_add(1);
    cv_asio_req.notify_one();
}

void KernelServiceThread(std::stop_token stop) {
    Host::SetCurrentThreadName("port:kernel_service");
    // A periodic timer keeps the context busy for ever; a stop ends the run.
    const std::stop_callback end_run{stop, [] { io_context.stop(); }};
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock{m_asio_req};
            if (!cv_asio_req.wait(lock, stop, [] { return asio_requests.load() != 0; })) {
                return;
            }
            // A request made while the context runs below causes another pass.
            asio_requests.store(0);
        }
        io_context.restart();
        // A stop made before the restart was cleared by it.
        if (stop.stop_requested()) {
            return;
        }
        io_context.run();
    }
}

} // namespace Libraries::Kernel
