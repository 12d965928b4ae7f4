// Shows a deploy run's notifications: on a terminal one live progress bar (operation,
// object, percent) redrawn in place; elsewhere plain lines, one whenever the operation or
// the whole percent changes, so that a log stays short. The service reports progress at
// intervals, so a short run may send few reports; a run that succeeds always ends at 100 %
// with the time it took.
//
// Threading: one thread.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "platform/base/PlistValue.h"

class DeployProgressPrinter {
  public:
    // out is not owned; asTerminal chooses the bar.
    DeployProgressPrinter(std::FILE* out, bool asTerminal, int width = 80)
        : out_(out), asTerminal_(asTerminal), width_(width) {}

    // One progress notification's user information.
    void progress(const plist::Dictionary& userInfo);
    // The run succeeded: the bar at 100 % and how long the run took, e.g. "done in 1.3 s".
    void complete(std::chrono::steady_clock::duration elapsed);
    // Ends the bar's line, if one is drawn (a run that failed or was left).
    void finish();

    // "850 ms", "1.3 s", "2 min 5 s".
    static std::string durationText(std::chrono::steady_clock::duration elapsed);

    // "DTDeployProcessOperationNameCopy" is shown as "Copy".
    static std::string operationLabel(const plist::Dictionary& userInfo);

  private:
    void draw(int percent, const std::string& operation, const std::string& path);

    std::FILE* out_;
    bool asTerminal_;
    int width_;
    bool drawn_ = false;
    int lastPercent_ = -1;
    std::string lastOperation_;
};
