// Shows a deploy run's notifications: on a terminal one live progress bar (operation,
// object, percent) redrawn in place; elsewhere plain lines, one whenever the operation or
// the whole percent changes, so that a log stays short.
//
// Threading: one thread.
#pragma once

#include <cstdio>
#include <string>

#include "platform/PlistValue.h"

class DeployProgressPrinter {
  public:
    // out is not owned; asTerminal chooses the bar.
    DeployProgressPrinter(std::FILE* out, bool asTerminal, int width = 80)
        : out_(out), asTerminal_(asTerminal), width_(width) {}

    // One progress notification's user information.
    void progress(const plist::Dictionary& userInfo);
    // Ends the bar's line, if one is drawn.
    void finish();

    // "DTDeployProcessOperationNameCopy" is shown as "Copy".
    static std::string operationLabel(const plist::Dictionary& userInfo);

  private:
    std::FILE* out_;
    bool asTerminal_;
    int width_;
    bool drawn_ = false;
    int lastPercent_ = -1;
    std::string lastOperation_;
};
