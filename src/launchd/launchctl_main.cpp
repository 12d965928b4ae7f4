/*
 * Passes the arguments after the program's name to launchctl and returns its status.
 */
#include <iostream>
#include <string>
#include <vector>

#include "launchd/Launchctl.h"

int main(int argc, char** argv) {
    return launchd::launchctl(std::vector<std::string>(argv + 1, argv + argc), std::cout,
                              std::cerr);
}
