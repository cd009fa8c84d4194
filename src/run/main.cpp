/*
 * Starts the process and returns the run's exit code, or 255 if starting fails.
 */
#include "run/driver.h"

int main(int argc, char** argv) {
    if (!startProcess(argc, argv))
        return 255;
    return runMain();
}
