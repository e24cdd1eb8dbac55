#pragma once
#include <string>
#include <sys/types.h>

// Windowed tests need an X server. When DISPLAY is unset (a test binary run
// by hand without xvfb-run), one private Xvfb is started for this process
// and its children, and stopped when the process exits.
namespace TestSupport {

// True when DISPLAY names a server afterwards.
bool EnsureDisplay();

// An X server of the test's own, which the test may take away mid-run.
class PrivateDisplay {
public:
    // EndsWithLastClient: the server ends when its last client leaves (as
    // a resetting server drops everyone then), so a program that lets go of
    // the display between two connections loses it.
    enum class Lifetime { UntilStopped, EndsWithLastClient };
    explicit PrivateDisplay(Lifetime lifetime = Lifetime::UntilStopped);
    ~PrivateDisplay();
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

    // Its DISPLAY value; empty when it could not start.
    const std::string& Name() const { return name_; }
    // Ends the server and waits for its end.
    void Stop();

private:
    pid_t pid_ = 0;
    std::string name_;
};

} // namespace TestSupport
