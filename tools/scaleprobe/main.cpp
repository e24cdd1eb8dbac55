// scaleprobe [--list | --live-resolution | --help]: see scaleprobe.h and
// docs/companion-programs.md. Only the first argument is looked at.
#include <cstdlib>

#include "tools/scaleprobe/scaleprobe.h"

int main(int argc, char** argv) {
    return ScaleProbe::Run(argc > 1 ? argv[1] : nullptr, std::getenv("TARVEX_GPU_ID"));
}
