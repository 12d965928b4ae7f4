/*
 * Runs generatorMain for the system manager and returns its status.
 */
#include "launchd/LaunchdGenerator.h"

int main(int argc, char** argv) {
    return launchd::generatorMain(launchd::Manager::System, argc, argv);
}
